// Paints the stored appearance before the first frame, so the window never
// flashes the default theme. Must agree with the appearance store: same key,
// same defaults, same follow-system rule. Never throws.
(function () {
  /** @type {Record<string, string>} */
  var backgrounds = {
    gece: "#0B1220",
    lacivert: "#06101F",
    grafit: "#0E0F12",
    oled: "#000000",
    gunduz: "#DFE6F1"
  };
  var accents = ["mavi", "turkuaz", "mor", "yesil", "turuncu"];
  var root = document.documentElement;
  /** @type {Record<string, unknown>} */
  var prefs = {};
  try {
    var raw = window.localStorage.getItem("kestro.appearance");
    var parsed = JSON.parse(raw === null ? "{}" : raw);
    if (parsed !== null && typeof parsed === "object" && !Array.isArray(parsed)) prefs = parsed;
  } catch (e) {
    prefs = {};
  }
  var has = Object.prototype.hasOwnProperty;
  /** @type {string} */
  var theme = typeof prefs.theme === "string" && has.call(backgrounds, prefs.theme) ? prefs.theme : "gece";
  if (prefs.followSystem === true && typeof window.matchMedia === "function") {
    try {
      if (window.matchMedia("(prefers-color-scheme: light)").matches) theme = "gunduz";
      else if (theme === "gunduz") theme = "gece";
    } catch (e) {}
  }
  var accent = typeof prefs.accent === "string" && accents.indexOf(prefs.accent) >= 0 ? prefs.accent : "mavi";
  root.setAttribute("data-theme", theme);
  root.setAttribute("data-accent", accent);
  if (prefs.highContrast === true) root.setAttribute("data-contrast", "high");
  if (prefs.reducedMotion === true) root.setAttribute("data-motion", "reduced");
  if (prefs.compact === true) root.setAttribute("data-density", "compact");
  var size = prefs.fontSize;
  if (typeof size === "number" && size >= 12 && size <= 20) root.style.fontSize = size + "px";
  root.style.background = backgrounds[theme];
})();
