// The indicator carries its own rules so that a page showing it needs none.
const TIMING: [number, number][] = [
  [1000, -100],
  [900, -500],
  [1150, -250],
  [820, -700],
  [1080, -400],
  [950, -600],
];

export const WAVES_CSS =
  `.lp-waves{display:inline-flex;flex:none;align-items:center;gap:3.5px;height:26px;` +
  `transform:scaleY(var(--amp,0.4));transition:transform 420ms cubic-bezier(0.33,1,0.68,1)}` +
  `.lp-waves i{display:block;width:3.5px;height:100%;border-radius:2px;` +
  `background:linear-gradient(180deg,var(--rec-hi,#ff8a80),var(--rec,#ff3b30));` +
  `animation:lp-wave 1s ease-in-out infinite}` +
  TIMING.map(([d, delay], n) => `.lp-waves i:nth-child(${n + 1}){animation-duration:${d}ms;animation-delay:${delay}ms}`).join('') +
  `@keyframes lp-wave{0%,100%{transform:scaleY(0.28)}50%{transform:scaleY(1)}}` +
  `.lp-waves.muted i{background:rgba(255,255,255,0.28)}` +
  `@media (prefers-reduced-motion:reduce){.lp-waves i{animation:none}}`;

export const WAVES_STYLE_ID = 'live-pill-css';

export function injectWavesStyle(doc: Document): void {
  if (doc.getElementById(WAVES_STYLE_ID)) return;
  const style = doc.createElement('style');
  style.id = WAVES_STYLE_ID;
  style.textContent = WAVES_CSS;
  doc.head.appendChild(style);
}
