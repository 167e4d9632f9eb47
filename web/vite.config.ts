// The web UI's build and its unit tests. The build goes where --outDir says (CMake puts it in the
// build folder and embeds it); its files keep fixed names, since the program serves them from
// memory and nothing is cached across versions.
import type { Plugin } from "vite";
import { defineConfig } from "vitest/config";

// The page and its files come from one origin; a "crossorigin" request mode buys nothing and
// custom schemes handle it unevenly.
const sameOriginTags: Plugin = {
  name: "orbalune-same-origin-tags",
  enforce: "post",
  transformIndexHtml: (html) => html.replace(/ crossorigin(?=[ >])/g, ""),
};

export default defineConfig({
  plugins: [sameOriginTags],
  esbuild: { jsx: "automatic", jsxImportSource: "preact" },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    target: "es2020",
    modulePreload: { polyfill: false },
    sourcemap: false,
    rollupOptions: {
      output: {
        entryFileNames: "assets/index.js",
        chunkFileNames: "assets/[name].js",
        assetFileNames: "assets/[name][extname]",
      },
    },
  },
  // The deck's icon worker, under a fixed name like the rest.
  worker: {
    format: "es",
    rollupOptions: { output: { entryFileNames: "assets/[name].js", chunkFileNames: "assets/[name].js" } },
  },
  define: {
    // The analytics address (a build setting; empty: nothing is ever sent).
    __ORBALUNE_ANALYTICS_URL__: JSON.stringify(process.env.ORBALUNE_ANALYTICS_URL ?? ""),
  },
  test: {
    environment: "node",
    include: ["src/**/*.test.ts", "tests/**/*.test.ts"],
  },
});
