// The product mark: one corner bracket drawn in all four corners around a red dot.
const BRACKET =
  'M0 16A16 16 0 0 1 16 0H31A3.5 3.5 0 0 1 34.5 3.5V10.5A3.5 3.5 0 0 1 31 14H17A3 3 0 0 0 14 17' +
  'V31.5A3.5 3.5 0 0 1 10.5 35H3.5A3.5 3.5 0 0 1 0 31.5Z';
const CORNERS = ['', 'matrix(-1 0 0 1 100 0)', 'matrix(1 0 0 -1 0 100)', 'matrix(-1 0 0 -1 100 100)'];

export function Mark({ size = 18 }: { size?: number }) {
  return (
    <svg class="mark" width={size} height={size} viewBox="0 0 100 100" aria-hidden="true" focusable="false">
      {CORNERS.map((t) => (
        <path d={BRACKET} fill="currentColor" transform={t || undefined} />
      ))}
      <circle cx="50" cy="50" r="20.2" fill="#F65344" />
    </svg>
  );
}
