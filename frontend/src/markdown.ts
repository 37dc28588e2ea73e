// Markdown from the model (or from files) to HTML that is safe to insert: marked renders, and
// DOMPurify removes every script, event handler, style and dangerous URL before the DOM sees it.
import { Marked } from "marked";
import DOMPurify from "dompurify";

const marked = new Marked({ gfm: true, breaks: true, async: false });

/**
 * Pictures load by themselves, so a picture address written by the model could carry the
 * conversation to another server. Only this server's own files and inline pictures are shown;
 * any other picture becomes a plain link the user may follow.
 */
export function isLocalPicture(src: string): boolean {
  const s = src.trim();
  if (/^data:image\/(png|jpeg|gif|webp);/i.test(s)) return true;
  if (/^data:/i.test(s)) return false;
  try {
    return new URL(s, location.href).origin === location.origin;
  } catch {
    return false;
  }
}

const escapeHtml = (s: string) =>
  s.replace(/[&<>"']/g, (c) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" })[c] as string);

marked.use({
  renderer: {
    image({ href, text }) {
      if (isLocalPicture(href)) return false;
      return `<a href="${escapeHtml(href)}">${escapeHtml(text || href)}</a>`;
    },
  },
});

let hooked = false;

function purifier(): typeof DOMPurify {
  if (!hooked) {
    hooked = true;
    // Links open in a new tab without handing the opener over.
    DOMPurify.addHook("afterSanitizeAttributes", (node) => {
      if (node.tagName === "A" && node.getAttribute("href")) {
        node.setAttribute("target", "_blank");
        node.setAttribute("rel", "noopener noreferrer nofollow");
      }
      // Pictures from anywhere but this server (or inline data) are not loaded.
      const src = node.getAttribute("src");
      if (src && !isLocalPicture(src)) node.removeAttribute("src");
    });
  }
  return DOMPurify;
}

const PURIFY_OPTIONS = {
  USE_PROFILES: { html: true },
  FORBID_TAGS: [
    "style", "form", "input", "button", "textarea", "select", "iframe", "object", "embed",
    "video", "audio", "source", "track", "picture", "link", "meta", "base",
  ],
  FORBID_ATTR: ["style", "srcset", "poster", "background", "ping"],
  ALLOW_DATA_ATTR: false,
};

/** Sanitised HTML of a Markdown text. */
export function renderMarkdown(source: string): string {
  let html: string;
  try {
    html = marked.parse(source) as string;
  } catch {
    // The parser recurses once per nesting level, so an answer of thousands of ">" exhausts the
    // stack; such a text is shown as it stands instead of breaking the page.
    html = `<p>${escapeHtml(source).replace(/\n/g, "<br>")}</p>`;
  }
  return purifier().sanitize(html, PURIFY_OPTIONS) as unknown as string;
}

type Hljs = { highlightElement(el: HTMLElement): void };
let hljsPromise: Promise<Hljs> | null = null;

/** Highlights the code blocks inside an element; the highlighter is loaded on first use only. */
export function highlightWithin(root: HTMLElement): void {
  const blocks = Array.from(root.querySelectorAll<HTMLElement>("pre code:not([data-highlighted])"));
  if (blocks.length === 0) return;
  hljsPromise ??= import("./highlight").then((m) => m.default);
  void hljsPromise.then((hljs) => {
    for (const el of blocks) {
      if (!el.isConnected || el.dataset.highlighted) continue;
      hljs.highlightElement(el);
    }
  });
}

/**
 * Splits Markdown at blank lines outside fenced code, so that a streamed answer re-renders only
 * its last, still growing block. Joining the blocks with blank lines gives the same document.
 */
export function splitBlocks(source: string): string[] {
  const blocks: string[] = [];
  let current: string[] = [];
  let fence: string | null = null;
  for (const line of source.split("\n")) {
    const m = /^\s{0,3}(`{3,}|~{3,})/.exec(line);
    if (m) {
      if (fence === null) fence = m[1][0];
      else if (m[1][0] === fence) fence = null;
    }
    if (fence === null && line.trim() === "" && current.length > 0) {
      blocks.push(current.join("\n"));
      current = [];
      continue;
    }
    if (line.trim() === "" && current.length === 0) continue;
    current.push(line);
  }
  if (current.length > 0) blocks.push(current.join("\n"));
  return blocks;
}
