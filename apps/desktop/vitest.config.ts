import { defineConfig } from "vitest/config";
import { svelte } from "@sveltejs/vite-plugin-svelte";

// Date tests need a fixed zone with a DST change; the workers inherit it.
process.env.TZ = "Europe/Berlin";

export default defineConfig({
  plugins: [svelte()],
  resolve: { conditions: ["browser"] },
  test: {
    include: ["src/**/*.test.ts", "tests/unit/**/*.test.ts"],
    environment: "happy-dom",
    // CI is CPU-bound: a fresh module graph and DOM per file cost most of the run. Each file
    // cleans up after itself instead, so the files share one worker's modules and window.
    pool: "threads",
    isolate: false,
    setupFiles: ["tests/unit/setup.ts"],
    env: { TZ: "Europe/Berlin" },
    // The page's benchmarks, one folder each (see bench/README.md at the top).
    benchmark: { include: ["bench/**/*.bench.ts"] },
  },
});
