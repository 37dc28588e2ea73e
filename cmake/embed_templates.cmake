# Generates a C++ source that holds every file under templates/ as (relative path, content).
file(GLOB_RECURSE CORVANE_TEMPLATE_FILES CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR}/templates
     ${PROJECT_SOURCE_DIR}/templates/*)
list(SORT CORVANE_TEMPLATE_FILES)
set(_entries "")
foreach(rel ${CORVANE_TEMPLATE_FILES})
  file(READ ${PROJECT_SOURCE_DIR}/templates/${rel} _content)
  string(APPEND _entries "    {\"${rel}\", R\"CORVANE_TEMPLATE(${_content})CORVANE_TEMPLATE\"},\n")
endforeach()
set(CORVANE_TEMPLATES_CPP ${CMAKE_BINARY_DIR}/generated/corvane_templates_data.cpp)
file(WRITE ${CORVANE_TEMPLATES_CPP}.in
"// Generated from templates/ at configuration time; do not edit.
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::agent {
const std::vector<std::pair<std::string_view, std::string_view>>& shipped_templates() {
  static const std::vector<std::pair<std::string_view, std::string_view>> files = {
${_entries}  };
  return files;
}
}  // namespace corvane::agent
")
# Copy only when changed, so a re-configuration does not rebuild it.
configure_file(${CORVANE_TEMPLATES_CPP}.in ${CORVANE_TEMPLATES_CPP} COPYONLY)
