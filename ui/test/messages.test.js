import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, readdirSync } from "node:fs";
import { join, relative } from "node:path";
import { fileURLToPath } from "node:url";
import { kCataloguePath, kModulePath, parseCatalogue, renderModule } from "../tools/native-messages.mjs";
import { kNativeMessages } from "../src/nativeMessages.js";
import { glossFor, kNativeGloss, nativeMessageId } from "../src/i18n.js";

const kSourceRoot = fileURLToPath(new URL("../../src", import.meta.url));
const kHan = /[\u3400-\u9fff\uf900-\ufaff\u3000-\u303f\uff00-\uffef]/u;
const catalogue = parseCatalogue(readFileSync(kCataloguePath, "utf8"));

// The string literals of a C, C++ or script source, comments skipped.
export function stringLiterals(source, cxx) {
  const found = [];
  let i = 0;
  while (i < source.length) {
    const c = source[i];
    const next = source[i + 1];
    if (c === "/" && next === "/") {
      i = source.indexOf("\n", i);
      if (i < 0) break;
    } else if (c === "/" && next === "*") {
      i = source.indexOf("*/", i + 2);
      if (i < 0) break;
      i += 2;
    } else if (cxx && c === "R" && next === '"' && !/\w/.test(source[i - 1] ?? "")) {
      const open = source.indexOf("(", i + 2);
      const close = source.indexOf(`)${source.slice(i + 2, open)}"`, open);
      found.push(source.slice(open + 1, close));
      i = close + (open - i);
    } else if (c === '"' || c === "`" || (c === "'" && !(cxx && /\w/.test(source[i - 1] ?? "")))) {
      let j = i + 1;
      while (j < source.length && source[j] !== c) j += source[j] === "\\" ? 2 : 1;
      found.push(source.slice(i + 1, j));
      i = j + 1;
    } else {
      i += 1;
    }
  }
  return found;
}

function sourceFiles(dir) {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const path = join(dir, e.name);
    if (e.isDirectory()) return sourceFiles(path);
    return /\.(c|cpp|h|js|in)$/.test(e.name) ? [path] : [];
  });
}

test("the page's module of native texts is the one the catalogue makes", () => {
  assert.equal(readFileSync(kModulePath, "utf8"), renderModule(catalogue),
    "run `node ui/tools/native-messages.mjs` after changing src/common/Messages.def");
});

test("no user-facing text is written in the native sources outside the catalogue", () => {
  const texts = new Set(catalogue.map((e) => e.text));
  const stray = [];
  for (const file of sourceFiles(kSourceRoot)) {
    const cxx = !file.endsWith(".js");
    for (const literal of stringLiterals(readFileSync(file, "utf8"), cxx))
      if (kHan.test(literal))
        stray.push(`${relative(kSourceRoot, file)}: "${literal}"${texts.has(literal) ? " (already catalogued: use its id)" : ""}`);
  }
  assert.deepEqual(stray, [], "define these in src/common/Messages.def and refer to them by id");
});

test("every catalogued text has an English gloss, and every gloss a text", () => {
  const ids = catalogue.map((e) => e.id);
  assert.deepEqual(ids.filter((id) => !(typeof kNativeGloss[id] === "string" && kNativeGloss[id].trim())), [], "ids without a gloss in ui/src/i18n.js");
  assert.deepEqual(Object.keys(kNativeGloss).filter((id) => !ids.includes(id)), [], "glosses of ids the catalogue no longer has");
  for (const { id, text } of catalogue) {
    assert.equal(nativeMessageId(text), id, `${id} is found by its own text`);
    assert.notEqual(glossFor(text), "", id);
  }
  assert.equal(nativeMessageId(kNativeMessages.ConnectFailed + kNativeMessages.LinkLost), "ConnectFailed", "a prefix with its detail");
});

test("the literal scanner sees strings, not comments", () => {
  const cases = [
    ['// "注释"\nf("文本"); /* "也是注释" */', true, ["文本"]],
    ["x = 1'000; c = '\\''; s = \"a\\\"b\";", true, ["\\'", 'a\\"b']],
    ['k = R"X(原"始)X"; t = "后";', true, ['原"始', "后"]],
    ["const a = `模板 ${x}`, b = 'it\\'s';", false, ["模板 ${x}", "it\\'s"]],
  ];
  for (const [source, cxx, want] of cases) assert.deepEqual(stringLiterals(source, cxx), want, source);
});

test("the catalogue refuses an entry it cannot read and an id defined twice", () => {
  assert.throws(() => parseCatalogue('K4_MESSAGE(A, "", "一",\n  "split over two lines")'), /Messages.def:1/);
  assert.throws(() => parseCatalogue('K4_MESSAGE(A, "", "一", "x")\nK4_MESSAGE(A, "", "二", "y")'), /defined twice/);
});
