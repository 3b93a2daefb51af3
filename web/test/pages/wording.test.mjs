// The built pages speak of this computer, never of a Mac: every text file the program embeds
// is scanned for the Mac's names, places, key glyphs and the names of its privacy permissions,
// which Linux does not have.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { extname, join } from 'node:path';
import { dist } from '../support/server.mjs';

// Case matters: the font stacks name "-apple-system" and "BlinkMacSystemFont", which no person reads.
const MAC_WORDS =
  /\bMacs?\b|\bmacOS\b|\bFinder\b|System Settings|\bApple\b|Privacy & Security|[⌘⌥⇧⌃]|Input Monitoring|Screen Recording|System Audio|\bAccessibility\b|\bAutomation\b/g;
const TEXT_FILES = new Set(['.html', '.js', '.css']);

async function builtTextFiles() {
  const manifest = JSON.parse(await readFile(join(dist, 'manifest.json'), 'utf8'));
  const names = manifest.files.map((f) => f.path).filter((path) => TEXT_FILES.has(extname(path)));
  return Promise.all(names.map(async (name) => [name, await readFile(join(dist, name), 'utf8')]));
}

// esbuild writes characters outside ASCII as escapes ("\u2325"), so the scan reads them back first.
const unescaped = (text) =>
  text.replace(/\\u\{([0-9a-fA-F]+)\}|\\u([0-9a-fA-F]{4})/g, (_, long, short) => String.fromCodePoint(parseInt(long ?? short, 16)));

function macWordsIn(escaped) {
  const text = unescaped(escaped);
  return [...text.matchAll(MAC_WORDS)].map((m) => text.slice(Math.max(0, m.index - 40), m.index + m[0].length + 40));
}

test('the scan finds a Mac word where one is', () => {
  assert.equal(macWordsIn('x="Show in Finder";y="On this Mac";z="(⌥⇧K)"').length, 4);
  assert.equal(macWordsIn(String.raw`title:"Mark this moment (\u2325\u21E7K)"`).length, 2);
  assert.equal(macWordsIn('a="Allow Input Monitoring";b="Screen Recording";c="Allow Accessibility to continue"').length, 3);
  assert.deepEqual(macWordsIn('font:-apple-system,BlinkMacSystemFont;t="On this computer";k="Alt+Shift+K"'), []);
  assert.deepEqual(macWordsIn('t="Turn on the accessibility bus";u="Typing (X server)";w=s.accessibilityAsked;x=AccessibilityHint'), []);
});

test('no built page names the Mac, its places, its key glyphs or its permissions', async () => {
  const files = await builtTextFiles();
  assert.ok(files.some(([name]) => name.endsWith('settings.js')), `the manifest lists the pages' scripts: ${files.map(([n]) => n)}`);
  assert.ok(files.some(([name]) => name.endsWith('popover.js')));
  const found = files.flatMap(([name, text]) => macWordsIn(text).map((around) => `${name}: …${around}…`));
  assert.deepEqual(found, []);
});
