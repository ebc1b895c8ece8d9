// The server the page signs in to: a build setting, the same one the shell is
// built with, with trailing slashes removed. The page has no address field.
const BUILT: unknown = import.meta.env.VITE_KESTRO_SERVER_URL;

export const DEFAULT_SERVER_URL = (typeof BUILT === "string" && BUILT !== "" ? BUILT : "http://127.0.0.1:8787").replace(/\/+$/, "");
