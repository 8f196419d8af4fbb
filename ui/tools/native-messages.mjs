// Reads the native side's catalogue of texts (src/common/Messages.def) and writes the module the
// page reads it from (ui/src/nativeMessages.js). Run with node after changing the catalogue; the
// ui.logic tests check that the two agree.

import { readFileSync, writeFileSync } from "node:fs";
import { fileURLToPath } from "node:url";

export const kCataloguePath = fileURLToPath(new URL("../../src/common/Messages.def", import.meta.url));
export const kModulePath = fileURLToPath(new URL("../src/nativeMessages.js", import.meta.url));

const kEntry = /^K4_MESSAGE\((\w+), "([A-Z_]*)", "([^"\\]*)", "([^"\\]*)"\)$/;

/** The catalogue's entries in order: {id, code, text, where}. A malformed entry line throws. */
export function parseCatalogue(source) {
  const entries = [];
  for (const [i, raw] of source.split("\n").entries()) {
    const line = raw.trim();
    if (!line.startsWith("K4_MESSAGE(")) continue;
    const m = kEntry.exec(line);
    if (!m) throw new Error(`Messages.def:${i + 1}: not an entry of the form K4_MESSAGE(Id, "CODE", "text", "where")`);
    const [, id, code, text, where] = m;
    if (entries.some((e) => e.id === id)) throw new Error(`Messages.def:${i + 1}: ${id} is defined twice`);
    entries.push({ id, code, text, where });
  }
  return entries;
}

/** The text of ui/src/nativeMessages.js for these entries. */
export function renderModule(entries) {
  const q = (s) => JSON.stringify(s);
  const lines = [
    "// Generated from src/common/Messages.def by ui/tools/native-messages.mjs; edit the catalogue and",
    "// run that script instead of editing this file.",
    "",
    "/** Every text the native side can produce, by its catalogue id. */",
    "export const kNativeMessages = Object.freeze({",
    ...entries.map((e) => `  ${e.id}: ${q(e.text)},`),
    "});",
    "",
    "/** The id of the text that a reject with this error code carries. */",
    "export const kNativeCodes = Object.freeze({",
    ...entries.filter((e) => e.code).map((e) => `  ${e.code}: ${q(e.id)},`),
    "});",
    "",
  ];
  return lines.join("\n");
}

if (process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1]) {
  writeFileSync(kModulePath, renderModule(parseCatalogue(readFileSync(kCataloguePath, "utf8"))));
  console.log(`wrote ${kModulePath}`);
}
