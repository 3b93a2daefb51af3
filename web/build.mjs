// Builds the pages into dist/: a fixed set of file names (no content tags) so
// that the program can embed them by name. dist/manifest.json lists every file
// with its SHA-256, and the script hashes for the pages' security policy.
import { build } from 'esbuild';
import { createHash } from 'node:crypto';
import { copyFile, mkdir, readdir, readFile, rm, stat, writeFile } from 'node:fs/promises';
import { dirname, join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = dirname(fileURLToPath(import.meta.url));
const dist = join(root, 'dist');
const assets = join(dist, 'assets');

// Page scripts import Preact, the runtime and the waves through the shared
// files instead of carrying their own copies.
function sharedModules(self) {
  return {
    name: 'shared-modules',
    setup(b) {
      b.onResolve({ filter: /^preact(\/hooks|\/jsx-runtime)?$/ }, () =>
        self === 'runtime' ? undefined : { path: './runtime.js', external: true });
      b.onResolve({ filter: /(^|\/)runtime(\/index)?$/ }, () =>
        self === 'runtime' ? undefined : { path: './runtime.js', external: true });
      b.onResolve({ filter: /(^|\/)waves(\/index)?$/ }, () =>
        self === 'runtime' || self === 'waves' ? undefined : { path: './waves.js', external: true });
    },
  };
}

// The product's web address and its maker, shown in the settings footer; a build may name others.
const buildSettings = {
  __TOLVA_WEB_ADDRESS__: JSON.stringify(process.env.TOLVA_WEB_ADDRESS || 'https://tolva.app'),
  __TOLVA_MAKER__: JSON.stringify(process.env.TOLVA_MAKER || 'Tolva Labs'),
};

const common = {
  bundle: true,
  minify: true,
  format: 'esm',
  target: ['chrome110', 'safari16'],
  jsx: 'automatic',
  jsxImportSource: 'preact',
  legalComments: 'none',
  logLevel: 'warning',
  define: buildSettings,
};

const scripts = {
  runtime: 'src/runtime/index.ts',
  waves: 'src/waves/index.ts',
  popover: 'src/popover/main.tsx',
  island: 'src/island/main.tsx',
  settings: 'src/settings/main.tsx',
  onboarding: 'src/onboarding/main.tsx',
};
const styles = {
  runtime: 'src/runtime/runtime.css',
  popover: 'src/popover/popover.css',
  island: 'src/island/island.css',
  settings: 'src/settings/settings.css',
  onboarding: 'src/onboarding/onboarding.css',
};
const pages = ['popover.html', 'island.html', 'settings.html', 'onboarding.html'];

async function main() {
  await rm(dist, { recursive: true, force: true });
  await mkdir(assets, { recursive: true });
  await Promise.all([
    ...Object.entries(scripts).map(([name, entry]) =>
      build({ ...common, entryPoints: [join(root, entry)], outfile: join(assets, `${name}.js`), plugins: [sharedModules(name)] })),
    ...Object.entries(styles).map(([name, entry]) =>
      build({
        ...common,
        entryPoints: [join(root, entry)],
        outfile: join(assets, `${name}.css`),
        loader: { '.woff2': 'file' },
        assetNames: '[name]',
      })),
    ...pages.map((p) => copyFile(join(root, 'pages', p), join(dist, p))),
  ]);
  await writeManifest();
}

async function listFiles(dir) {
  const out = [];
  for (const entry of await readdir(dir, { withFileTypes: true })) {
    const full = join(dir, entry.name);
    if (entry.isDirectory()) out.push(...(await listFiles(full)));
    else out.push(full);
  }
  return out;
}

async function writeManifest() {
  const files = [];
  const scriptHashes = [];
  for (const full of (await listFiles(dist)).sort()) {
    const bytes = await readFile(full);
    const path = '/' + relative(dist, full).split('\\').join('/');
    files.push({ path, bytes: (await stat(full)).size, sha256: createHash('sha256').update(bytes).digest('hex') });
    if (path.endsWith('.js')) scriptHashes.push(`'sha256-${createHash('sha256').update(bytes).digest('base64')}'`);
  }
  scriptHashes.sort();
  await writeFile(join(dist, 'manifest.json'), JSON.stringify({ files, scriptHashes }, null, 2) + '\n');
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
