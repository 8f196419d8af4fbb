// The page's styles travel inside the bundle and are installed through the CSS object model, which
// the page's Content-Security-Policy allows where an inline <style> text would be refused.

import css from "./style.css";

export function installStyles(doc = document) {
  try {
    if ("adoptedStyleSheets" in doc && typeof CSSStyleSheet === "function") {
      const sheet = new CSSStyleSheet();
      sheet.replaceSync(css);
      doc.adoptedStyleSheets = [...doc.adoptedStyleSheets, sheet];
      return;
    }
  } catch {
    // fall through to rule-by-rule insertion
  }
  const el = doc.createElement("style");
  doc.head.append(el);
  for (const rule of splitRules(css)) {
    try {
      el.sheet.insertRule(rule, el.sheet.cssRules.length);
    } catch {
      // one rule the engine does not know must not cost the others
    }
  }
}

// Splits a style sheet into top-level rules by brace depth (no comments or strings with braces here).
function splitRules(text) {
  const rules = [];
  let depth = 0;
  let start = 0;
  for (let i = 0; i < text.length; i++) {
    if (text[i] === "{") depth++;
    else if (text[i] === "}" && --depth === 0) {
      rules.push(text.slice(start, i + 1).trim());
      start = i + 1;
    }
  }
  return rules.filter(Boolean);
}
