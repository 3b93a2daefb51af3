import { listen, useEffect, useMemo, useState } from '../runtime';
import { SpeakingDetector, amplitude } from './detector';
import { injectWavesStyle } from './style';

if (typeof document !== 'undefined') injectWavesStyle(document);

/** Six dancing bars whose overall height follows whether speech is heard. */
export function Waves({ muted = false }: { muted?: boolean }) {
  const detector = useMemo(() => new SpeakingDetector(), []);
  const [heard, setHeard] = useState(false);
  const [framed, setFramed] = useState(false);

  useEffect(() => {
    const frame = requestAnimationFrame(() => setFramed(true));
    let live = true;
    const off = listen<number>('tolva://level', (level) => {
      if (live) setHeard(detector.feed(Number(level), performance.now()));
    });
    return () => {
      live = false;
      cancelAnimationFrame(frame);
      off.then((f) => f());
    };
  }, [detector]);

  return (
    <span
      class={muted ? 'lp-waves muted' : 'lp-waves'}
      aria-hidden="true"
      style={{ '--amp': String(amplitude(muted, framed, heard)) }}
    >
      <i />
      <i />
      <i />
      <i />
      <i />
      <i />
    </span>
  );
}
