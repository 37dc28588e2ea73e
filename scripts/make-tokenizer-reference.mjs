// Writes tests/agent/data/cl100k_reference.json: sample texts with the cl100k_base token ids
// given by the npm package tiktoken@1.0.22 (its WASM encoder). Maintainers run it by hand when
// the sample set changes; neither the build nor the tests run it.
//
//   dir="$(mktemp -d)" && (cd "$dir" && npm install tiktoken@1.0.22)
//   node scripts/make-tokenizer-reference.mjs "$dir" tests/agent/data/cl100k_reference.json
//
// Special-token strings ("<|endoftext|>" ...) are encoded as ordinary text: nothing is allowed
// as a special token and nothing is refused.
import { createRequire } from "node:module";
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";

const VERSION = "1.0.22";
const [dir, out] = process.argv.slice(2);
if (!dir || !out) {
  console.error("usage: make-tokenizer-reference.mjs <dir holding node_modules> <output.json>");
  process.exit(2);
}
const installed = JSON.parse(
  readFileSync(join(dir, "node_modules", "tiktoken", "package.json"), "utf8")).version;
if (installed !== VERSION) {
  console.error(`tiktoken ${installed} found, ${VERSION} needed`);
  process.exit(1);
}
const { get_encoding } = createRequire(join(dir, "package.json"))("tiktoken");

// Deterministic pseudo-random texts over a pool of characters where the pre-split rules meet:
// letters next to marks, apostrophes, digits of several scripts, every kind of space and break.
function mixed(seed, length) {
  const pool = [
    "a", "Z", "q", "é", "ß", "ſ", "K", "Ж", "λ", "中", "文", "の", "ع", "ب", "ह", "ि", "\u0301",
    "0", "7", "٣", "²", "Ⅻ", "½", "'", "'s", "'LL", "'re", "'d", "’", "\"", ".", ",", "!", "?",
    "-", "_", "(", ")", "{", "}", "<|", "|>", "#", "$", "€", "—", "…", "🙂", "👍🏽", "🇫🇷", "\u200d",
    " ", " ", " ", "  ", "\t", "\n", "\r\n", "\r", "\u000b", "\u000c", "\u00a0", "\u3000", "\u2009",
    "\u180e", "\u0085", "\u2028", "\u001c", "\u0000", "\u007f", "\ufeff",
  ];
  let state = seed >>> 0;
  let text = "";
  for (let i = 0; i < length; ++i) {
    state = (Math.imul(state, 1664525) + 1013904223) >>> 0;
    text += pool[state % pool.length];
  }
  return text;
}

const samples = [
  ["empty", ""],
  ["single letter", "a"],
  ["english prose",
    "The quick brown fox jumps over the lazy dog. It wasn't the first time, and it won't be " +
    "the last: foxes are persistent animals, as any farmer will tell you.\n\nChapter 2\n" +
    "In 1998, the population was estimated at 12,345 individuals (±3%)."],
  ["contractions",
    "I'm sure they'll say it's fine; we've read what you'd've done. DON'T SHOUT, "
    + "She'S here, THEY'LL see, I'M ok, we'Re 'sure' o'clock rock'n'roll 'tis"],
  ["typographic apostrophes", "It’s the user’s choice — isn’t it? «Oui», „ja“, “quoted”."],
  ["code c++",
    "#include <vector>\n\nint main(int argc, char** argv) {\n  std::vector<int> v{1, 2, 3};\n" +
    "  for (auto& x : v) x *= 2;  // double\n  return v.size() > 2 ? 0 : 1;\n}\n"],
  ["code python",
    "def fib(n: int) -> int:\n    \"\"\"Return the n-th number.\"\"\"\n    a, b = 0, 1\n" +
    "    for _ in range(n):\n        a, b = b, a + b\n    return a\n\n\nprint(f'{fib(30)=}')\n"],
  ["json", "{\"role\": \"assistant\", \"content\": null, \"tool_calls\": [{\"id\": \"call_0\", " +
    "\"function\": {\"name\": \"read_file\", \"arguments\": \"{\\\"path\\\": \\\"/tmp/a.md\\\"}\"}}]}"],
  ["markdown table", "| Name | Size |\n|------|-----:|\n| a.txt | 1 KB |\n| b.bin | 2 MB |\n\n" +
    "- [x] done\n- [ ] todo\n\n> quote\n\n```bash\nls -la ~/ && echo $HOME\n```\n"],
  ["url and path", "See https://example.com/a/b?c=1&d=%20e#frag or C:\\Users\\me\\file.txt " +
    "and ~/.config/app/config.json."],
  ["chinese", "我们今天去公园散步，天气非常好。人工智能正在改变世界！"],
  ["japanese", "東京の天気を教えてください。明日は雨ですか？カタカナとひらがな。"],
  ["korean", "안녕하세요, 만나서 반갑습니다. 오늘 날씨가 좋네요."],
  ["arabic", "مرحبا بالعالم! كيف حالك اليوم؟ الأرقام: ١٢٣ و٤٥٦٧."],
  ["hindi", "नमस्ते दुनिया, आप कैसे हैं? हिन्दी में लिखा गया पाठ।"],
  ["cyrillic and greek", "Съешь же ещё этих мягких французских булок. Ξεσκεπάζω την ψυχοφθόρα βδελυγμία."],
  ["accents composed", "Résumé, café, naïve, déjà vu, Ångström, Zürich, São Paulo, Łódź, Ærø."],
  ["accents decomposed", "Re\u0301sume\u0301 cafe\u0301 nai\u0308ve A\u030angstro\u0308m"],
  ["emoji", "Great job 👍🏽🎉🔥! Faces 😀😃😄 and hearts ❤️💙. Keycap 1️⃣ #️⃣"],
  ["emoji zwj", "Family 👨‍👩‍👧‍👦, pilot 👩🏾‍✈️, rainbow 🏳️‍🌈, pirate 🏴‍☠️, 🧑‍💻 at work"],
  ["flags", "🇫🇷🇯🇵🇺🇸🇩🇪 and 🏴󠁧󠁢󠁳󠁣󠁴󠁿 Scotland"],
  ["space runs", "a" + " ".repeat(40) + "b" + " ".repeat(7) + "!" + " ".repeat(3) + "7  x   "],
  ["tabs and spaces", "\tindent\n\t\tdeeper\n    four\n \t mixed\t \t\n\t"],
  ["newline runs", "one\n\ntwo\n\n\n\nthree\r\n\r\nfour\r\r\n\n five \n \n  six\n"],
  ["trailing whitespace", "end with spaces   \n   \n\n   "],
  ["only whitespace", " \t \n\n \r\n  "],
  ["unicode spaces", "a\u00a0b c\u3000\u3000d e\u2009f g\u202fh \u2028 i\u2029j  \u00a0k\u0085l"],
  ["mongolian vowel separator", "x  \u180e  y x\u180e\u180ey a \u180e b"],
  ["control characters", "nul\u0000 bell\u0007 vt\u000b\u000b ff\u000c fs\u001c\u001c del\u007f bom\ufeff"],
  ["numbers", "0 1 12 123 1234 12345 1234567890 3.14159 -42 1,000,000 1e-7 0x1F 2024-05-01 " +
    "08:30:00 v1.2.3"],
  ["non-ascii digits", "٣٤٥٦ ۱۲۳ १२३४ ²³ ½ Ⅻ ⑳ 一二三 ４５６７"],
  ["special token strings", "<|endoftext|> and <|fim_prefix|>x<|fim_middle|>y<|fim_suffix|>" +
    "<|endofprompt|><|im_start|>user\nHi<|im_end|>"],
  ["punctuation runs", "Wait!!! What??? ...and then---> ==== ///// ***bold*** __init__ " +
    "!=<=>= ;;; ::: @@@ ### $$$ %%% ^^^ &&& ||| ~~~ ``` '''"],
  ["punctuation before newlines", "end.\n\nnext:\r\n\r\n- item;\n\n\n)]}\n"],
  ["long letters", "x".repeat(3000)],
  ["long word mix", "ab".repeat(700) + " " + "Zq".repeat(300)],
  ["long spaces", " ".repeat(2500) + "end"],
  ["long digits", "9".repeat(1000)],
  ["long punctuation", "=-".repeat(800)],
  ["long chinese", "中文字符".repeat(400)],
  ["base64", "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg=="],
  ["hex dump", "0000: de ad be ef 00 11 22 33  44 55 66 77 88 99 aa bb  |....\"3DUfw....|"],
];
for (let i = 0; i < 24; ++i) samples.push([`mixed ${i}`, mixed(1 + i * 7919, 40 + i * 13)]);

const enc = get_encoding("cl100k_base");
const lines = samples.map(([name, text]) => {
  const ids = Array.from(enc.encode(text, [], []));
  return `    ${JSON.stringify({ name, text, ids })}`;
});
enc.free();
writeFileSync(out,
  `{\n  "source": "tiktoken@${VERSION} cl100k_base, special tokens as plain text",\n` +
  `  "samples": [\n${lines.join(",\n")}\n  ]\n}\n`);
console.log(`${samples.length} samples written to ${out}`);
