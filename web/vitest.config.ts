import { defineConfig } from 'vitest/config';

// Component tests name their JSX source with a pragma (preact).
export default defineConfig({
  test: {
    include: ['test/unit/**/*.test.{ts,tsx}'],
    environment: 'node',
  },
});
