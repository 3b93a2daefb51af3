// The shared page runtime: one module that every page loads. It also carries
// Preact, so that all page scripts share one copy of it.
export * from 'preact';
export * from 'preact/hooks';
export { jsx, jsxs, jsxDEV } from 'preact/jsx-runtime';
export { invoke, listen, shellCall } from './bridge';
export * from './commands';
export * from './format';
export { useNow, useSnapshot } from './hooks';
export { Mark } from './Mark';
export * from './icons';
export type * from './snapshot';
