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
    // One stylesheet, in the index page: the parts of the page that load later bring no
    // styles of their own to wait for.
    cssCodeSplit: false,
    rollupOptions: {
      output: {
        // The demo backend's part is named for what it is, so that the shell can leave it out;
        // the stylesheet keeps the index's name.
        chunkFileNames: (chunk) =>
          chunk.facadeModuleId?.includes("/src/lib/mock/") ? "assets/demo-[hash].js" : "assets/[name]-[hash].js",
        assetFileNames: (asset) =>
          asset.names.includes("style.css") ? "assets/index-[hash][extname]" : "assets/[name]-[hash][extname]",
      },
    },
  },
});
