import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import type { Snapshot } from '../../src/runtime/snapshot';

const dir = fileURLToPath(new URL('../../../tests/fixtures/snapshots/', import.meta.url));

type Deep<T> = { [K in keyof T]?: T[K] extends object | null ? Deep<T[K]> | T[K] : T[K] };

function merge(a: any, b: any): any {
  if (b === null || typeof b !== 'object' || Array.isArray(b) || a === null || typeof a !== 'object' || Array.isArray(a)) return b;
  const out = { ...a };
  for (const k of Object.keys(b)) out[k] = merge(a[k], b[k]);
  return out;
}

/** A fixture Snapshot with overrides merged in. */
export function snap(name: string, overrides: Deep<Snapshot> = {}): Snapshot {
  return merge(JSON.parse(readFileSync(`${dir}${name}.json`, 'utf8')), overrides);
}
