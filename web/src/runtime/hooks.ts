import { useEffect, useState } from 'preact/hooks';
import { listen } from './bridge';
import { getSnapshot } from './commands';
import type { Snapshot } from './snapshot';

/** The latest Snapshot, or null until one has arrived. Whichever of the state
 * event and the get_snapshot answer comes last wins. */
export function useSnapshot(): Snapshot | null {
  const [snapshot, setSnapshot] = useState<Snapshot | null>(null);
  useEffect(() => {
    let live = true;
    // Subscribe before asking, so a state published meanwhile is not missed.
    const unlisten = listen<Snapshot>('tolva://state', (s) => {
      if (live) setSnapshot(s);
    });
    getSnapshot().then(
      (s) => {
        if (live) setSnapshot(s);
      },
      () => {},
    );
    return () => {
      live = false;
      unlisten.then((off) => off());
    };
  }, []);
  return snapshot;
}

/** The current time in epoch milliseconds, re-read every 250 ms while active. */
export function useNow(active: unknown): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (!active) return;
    setNow(Date.now());
    const id = setInterval(() => setNow(Date.now()), 250);
    return () => clearInterval(id);
  }, [!!active]);
  return now;
}
