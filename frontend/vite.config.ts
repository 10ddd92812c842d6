import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import { fileURLToPath } from "node:url";

// The CMake build points the output (and Vite's cache) into the build tree, so a build never
// writes into the source tree; `npm run build` alone falls back to ./dist.
const outDir = process.env.TOLVANE_FRONTEND_OUT || "dist";
const cacheDir = process.env.TOLVANE_FRONTEND_CACHE || "node_modules/.vite";

export default defineConfig({
  plugins: [react()],
  cacheDir,
  resolve: {
    alias: { "@": fileURLToPath(new URL("./src", import.meta.url)) },
  },
  server: { port: 3000, strictPort: true, host: "127.0.0.1" },
  build: {
    outDir,
    emptyOutDir: true,
    target: "es2021",
    assetsInlineLimit: 0,
    chunkSizeWarningLimit: 4096,
    reportCompressedSize: false,
  },
  test: {
    environment: "jsdom",
    globals: true,
    include: ["tests/unit/**/*.test.{ts,tsx}"],
    setupFiles: ["tests/unit/setup.ts"],
    // Worker threads start and move modules with less work than child processes: on two processors
    // the shared run took about 7 % less CPU (44 s against 47 s).
    pool: "threads",
    // Rendering MUI pages in jsdom takes a few hundred milliseconds alone and ten times that on a
    // busy machine; the limit is for hung tests, not slow ones.
    testTimeout: 60000,
  },
});
