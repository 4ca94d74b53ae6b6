// Joins the frame logic and its libraries into dist/widget.js, the one script the widget frame
// page carries. Run `npm ci && npm run build` after changing src/ or the package versions, and
// commit dist/widget.js: the application's build needs no npm.
import { build } from 'esbuild';

await build({
  entryPoints: ['src/frame.js'],
  bundle: true,
  minify: true,
  format: 'iife',
  target: 'es2020',
  outfile: 'dist/widget.js',
  loader: { '.css': 'text', '.svg': 'dataurl', '.woff': 'dataurl', '.woff2': 'dataurl', '.ttf': 'dataurl' },
  define: { 'process.env.NODE_ENV': '"production"' },
  legalComments: 'none',
  // Some packages set webpack's public path; it means nothing here.
  banner: { js: 'var __webpack_public_path__ = "";' },
  logLevel: 'info',
});
