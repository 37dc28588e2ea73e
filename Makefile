# Corvane: `make run` builds and starts it, `make test` builds with sanitizers and runs every
# test, `make bench` prints the benchmark figures, `make fuzz` builds the fuzz targets and runs
# each for FUZZ_SECONDS. Each target installs missing packages first.
JOBS ?= $(shell nproc)
RELEASE_DIR := build/release
ASAN_DIR := build/asan
BENCH_DIR := build/bench
FUZZ_DIR := build/fuzz
CMAKE_COMMON := -G Ninja -Wno-dev

.PHONY: deps ui build run test bench fuzz format format-check clean

deps:
	@bash scripts/install-deps.sh

# The browser UI (frontend/dist); skipped when nothing changed or Node is missing.
ui: deps
	@bash scripts/build-ui.sh

build: deps
	cmake -S . -B $(RELEASE_DIR) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release -DCORVANE_BUILD_TESTS=OFF
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target corvane

run: build ui
	./$(RELEASE_DIR)/corvane $(or $(ARGS),agent)

test: deps ui
	cmake -S . -B $(ASAN_DIR) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug -DCORVANE_SANITIZE=ON \
	  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1"
	cmake --build $(ASAN_DIR) -j $(JOBS)
	cd $(ASAN_DIR) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure --timeout 300 -j $(JOBS)

bench: deps
	cmake -S . -B $(BENCH_DIR) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release -DCORVANE_BUILD_TESTS=ON \
	  -DCORVANE_BUILD_BENCH=ON
	cmake --build $(BENCH_DIR) -j $(JOBS)
	@for b in $(BENCH_DIR)/bench/*_bench; do echo "== $$b"; $$b --benchmark_min_time=0.5 || exit 1; done
	@if command -v node >/dev/null && [ -f frontend/dist/index.html ] && [ -x /usr/bin/chromium ]; then \
	  echo "== frontend/bench/budgets.mjs"; node frontend/bench/budgets.mjs || exit 1; \
	else echo "== browser UI figures skipped (needs Node, Chromium and the built UI)"; fi

# Builds the fuzz targets (and only what they link) with clang, then runs each for FUZZ_SECONDS
# on its seed corpus in fuzz/corpus/<target>. New inputs go to build/fuzz/corpus/<target>, crash
# inputs to build/fuzz/artifacts/; the first crash stops the run with an error. FUZZ_TARGETS
# picks some targets by name (default: all).
FUZZ_SECONDS ?= 30
FUZZ_TARGETS ?= $(notdir $(basename $(wildcard fuzz/*_fuzz.cpp)))
fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_DIR) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCORVANE_BUILD_TESTS=OFF -DCORVANE_BUILD_FUZZ=ON
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzz_targets
	@mkdir -p $(FUZZ_DIR)/artifacts
	@for name in $(FUZZ_TARGETS); do \
	  f=$(FUZZ_DIR)/fuzz/$$name; echo "== $$name"; mkdir -p $(FUZZ_DIR)/corpus/$$name; \
	  $$f -max_total_time=$(FUZZ_SECONDS) -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
	    -artifact_prefix=$(FUZZ_DIR)/artifacts/$$name- $(FUZZ_DIR)/corpus/$$name fuzz/corpus/$$name \
	    || exit 1; \
	done

SOURCES = find src tests bench fuzz \( -name '*.cpp' -o -name '*.hpp' \) -print0

format:
	$(SOURCES) | xargs -0 clang-format -i

format-check: deps
	$(SOURCES) | xargs -0 clang-format --dry-run -Werror

clean:
	rm -rf build
