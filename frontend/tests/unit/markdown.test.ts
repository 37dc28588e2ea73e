import { describe, expect, it } from "vitest";
import { renderMarkdown, splitBlocks } from "../../src/markdown";

/** Parses rendered HTML the way the page inserts it and reports anything executable. */
function dangers(html: string): string[] {
  const box = document.createElement("div");
  box.innerHTML = html;
  const found: string[] = [];
  for (const el of Array.from(box.querySelectorAll("*"))) {
    const tag = el.tagName.toLowerCase();
    if (["script", "iframe", "object", "embed", "style", "form"].includes(tag)) found.push(`<${tag}>`);
    for (const attr of Array.from(el.attributes)) {
      if (/^on/i.test(attr.name)) found.push(`${tag}[${attr.name}]`);
      if (["href", "src", "xlink:href", "action", "formaction"].includes(attr.name) && /^\s*(javascript|vbscript|data:text\/html)/i.test(attr.value)) {
        found.push(`${tag}[${attr.name}=${attr.value}]`);
      }
      if (attr.name === "style") found.push(`${tag}[style]`);
    }
  }
  return found;
}

describe("renderMarkdown", () => {
  it("shows text nested past what the parser can follow as it stands", () => {
    const deep = ">".repeat(20000) + " the <b>end</b>";
    const html = renderMarkdown(deep);
    expect(html).toContain("the &lt;b&gt;end&lt;/b&gt;");
    expect(dangers(html)).toEqual([]);
    // Ordinary nesting is still Markdown.
    expect(renderMarkdown("> > inner")).toContain("<blockquote>");
  });

  it.each([
    ["a script tag", "Hello <script>alert(1)</script> world"],
    ["an onerror attribute", 'Look: <img src="x" onerror="alert(1)">'],
    ["an event handler on a link", '<a href="https://example.org" onclick="alert(1)">x</a>'],
    ["a javascript: Markdown link", "[click](javascript:alert(1))"],
    ["a javascript: link with entities", '<a href="jav&#x09;ascript:alert(1)">x</a>'],
    ["an svg with onload", '<svg onload="alert(1)"><circle r="1"/></svg>'],
    ["an iframe", '<iframe src="https://example.org"></iframe>'],
    ["a style attribute", '<p style="position:fixed;inset:0">cover</p>'],
    ["a form", '<form action="https://evil"><button>go</button></form>'],
    ["a data:text/html image link", "![x](data:text/html;base64,PHNjcmlwdD5hbGVydCgxKTwvc2NyaXB0Pg==)"],
    ["HTML split over a code span", "`<b>` <img src=x onerror=alert(1)//"],
    ["a script inside a table cell", "| a |\n|---|\n| <script>alert(1)</script> |"],
  ])("removes %s", (_name, source) => {
    expect(dangers(renderMarkdown(source))).toEqual([]);
  });

  it.each([
    ["a Markdown picture from another server", "![chart](https://evil.example/p.png?q=secret)"],
    ["a protocol-relative picture", "![x](//evil.example/p.png)"],
    ["an HTML picture from another server", '<img src="https://evil.example/p.png?q=secret">'],
    ["a srcset", '<img src="/ok.png" srcset="https://evil.example/p.png 2x">'],
    ["a video poster", '<video poster="https://evil.example/p.png"></video>'],
    ["a link prefetch", '<link rel="prefetch" href="https://evil.example/">'],
  ])("loads nothing from elsewhere: %s", (_name, source) => {
    const box = document.createElement("div");
    box.innerHTML = renderMarkdown(source);
    const loads = Array.from(box.querySelectorAll("[src], [srcset], [poster], link")).map((el) => el.outerHTML);
    expect(loads.filter((h) => /evil\.example/.test(h))).toEqual([]);
  });

  it("shows this server's pictures and turns others into links", () => {
    const box = document.createElement("div");
    box.innerHTML = renderMarkdown("![own](/api/chat/attachments/att_1?disposition=inline) ![other](https://evil.example/p.png)");
    expect(box.querySelector("img")?.getAttribute("src")).toBe("/api/chat/attachments/att_1?disposition=inline");
    const link = box.querySelector("a")!;
    expect(link.getAttribute("href")).toBe("https://evil.example/p.png");
    expect(link.textContent).toBe("other");
  });

  it("keeps ordinary Markdown", () => {
    const html = renderMarkdown("# Title\n\n**bold** and `code`\n\n- a\n- b\n\n```js\nlet x = 1 < 2;\n```");
    const box = document.createElement("div");
    box.innerHTML = html;
    expect(box.querySelector("h1")?.textContent).toBe("Title");
    expect(box.querySelector("strong")?.textContent).toBe("bold");
    expect(box.querySelectorAll("li")).toHaveLength(2);
    expect(box.querySelector("pre code")?.textContent).toBe("let x = 1 < 2;\n");
    expect(box.querySelector("pre code")?.className).toBe("language-js");
  });

  it("opens links in a new tab without the opener", () => {
    const box = document.createElement("div");
    box.innerHTML = renderMarkdown("[docs](https://example.org/a)");
    const a = box.querySelector("a")!;
    expect(a.getAttribute("href")).toBe("https://example.org/a");
    expect(a.getAttribute("target")).toBe("_blank");
    expect(a.getAttribute("rel")).toContain("noopener");
  });
});

describe("splitBlocks", () => {
  it.each([
    ["paragraphs", "one\n\ntwo\n\n\nthree", ["one", "two", "three"]],
    ["a fence with blank lines stays whole", "intro\n\n```\na\n\nb\n```\n\nafter", ["intro", "```\na\n\nb\n```", "after"]],
    ["an unclosed fence keeps the rest", "x\n\n~~~\ncode\n\nmore", ["x", "~~~\ncode\n\nmore"]],
    ["a different fence character does not close", "```\na\n~~~\n\nb\n```", ["```\na\n~~~\n\nb\n```"]],
    ["empty", "", []],
  ])("%s", (_name, source, expected) => {
    expect(splitBlocks(source)).toEqual(expected);
  });
});
