// Entry of the bundle: installs the styles and registers the root component with the host, which
// mounts it into the page's root element. Opened outside the application (no host), the page mounts
// itself so that its layout can still be looked at.

import { installStyles } from "./style.js";
import { mountApp } from "./app.js";

const kRootComponent = "PavluneK4";

function mount(rootElement) {
  installStyles(document);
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
