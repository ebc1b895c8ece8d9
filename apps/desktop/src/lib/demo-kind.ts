// What the demo backend says of itself, known before its code has loaded. A module of its own
// so that the demo's code names it without importing the adapter that loads the demo: through
// that cycle a second importer could get the demo's module before it had finished evaluating.
export const DEMO_KIND = "mock";
