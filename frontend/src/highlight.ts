// Loaded on demand the first time an answer contains a code block.
import hljs from "highlight.js/lib/common";

hljs.configure({ ignoreUnescapedHTML: true });
export default hljs;
