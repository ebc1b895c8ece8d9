import { defineConfig } from "vite";
import { svelte } from "@sveltejs/vite-plugin-svelte";
import tailwindcss from "@tailwindcss/vite";

export default defineConfig({
  plugins: [tailwindcss(), svelte()],
  server: { host: "127.0.0.1", port: 1420, strictPort: true },
  build: {
    target: "es2022",
    // The shell embeds every file; fonts must stay files, never data: URLs.
    assetsInlineLimit: 0,
    // The shell's security policy admits no inline script, so no preload shim.
    modulePreload: { polyfill: false },
    sourcemap: false,
  },
});
