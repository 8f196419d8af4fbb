// Entry of the bundle: installs the styles, settles the language and registers the root component
// with the host, which mounts it into the page's root element. Opened outside the application (no
// host), the page mounts itself so that its layout can still be looked at.

import { installStyles } from "./style.js";
import { mountApp } from "./app.js";
import { desktop, platform } from "./native.js";
import { chooseLanguage, kLanguageKey, kNativeGloss, language, setLanguage } from "./i18n.js";

const kRootComponent = "PavluneK4";

async function mount(rootElement) {
  installStyles(document);
  // The desktop's language decides, unless the user chose one (the setting k4sync.language).
  const stored = await platform.storageGet(kLanguageKey);
  const languages = typeof navigator !== "undefined" ? navigator.languages || [navigator.language] : [];
  setLanguage(chooseLanguage(languages, stored.ok ? stored.value : null));
  // What the native side shows itself (the file dialogs) speaks the same language: in English the
  // glosses of the catalogue's dialog texts, in Chinese the catalogue's own.
  if (desktop.has("setDialogTexts")) {
    const ids = ["PickerTitle", "PickerTextFiles", "PickerPictures", "PickerAllFiles", "SaveTitle", "PngSaveTitle", "SaveFilterPng"];
    desktop.call("setDialogTexts", JSON.stringify(language() === "en" ? Object.fromEntries(ids.map((id) => [id, kNativeGloss[id]])) : {}));
  }
  const root = rootElement instanceof Element ? rootElement : document.body;
  globalThis.__k4sync = mountApp(root);
}

if (globalThis.AppRegistry && typeof globalThis.AppRegistry.registerComponent === "function") {
  globalThis.AppRegistry.registerComponent(kRootComponent, () => (rootElement, _initialProps) => mount(rootElement));
} else if (document.readyState === "loading") {
  document.addEventListener("DOMContentLoaded", () => mount(document.getElementById("root")));
} else {
  mount(document.getElementById("root"));
}
