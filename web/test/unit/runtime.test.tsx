// @vitest-environment happy-dom
/** @jsxImportSource preact */
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, describe, expect, it } from 'vitest';
import { invoke, listen, listenerCount } from '../../src/runtime/bridge';
import { openSettings } from '../../src/runtime/commands';
import { useSnapshot } from '../../src/runtime/hooks';

type Sent = { command: string; args: Record<string, unknown>; answer: (reply: unknown) => void };

function fakeProgram() {
  const sent: Sent[] = [];
  (window as any).webkit = {
    messageHandlers: {
      tolva: {
        postMessage(text: string) {
          const { command, args } = JSON.parse(text);
          return new Promise((resolve) => sent.push({ command, args, answer: resolve }));
        },
      },
    },
  };
  return sent;
}

const emit = (name: string, payload: unknown) => window.__tolvaEvent!(name, JSON.stringify(payload));
const flush = () => act(async () => {
  await new Promise((r) => setTimeout(r, 0));
});

afterEach(() => {
  delete (window as any).webkit;
  document.body.innerHTML = '';
});

describe('bridge', () => {
  it('resolves with the answer and rejects with the program text', async () => {
    const sent = fakeProgram();
    const ok = invoke('dictation_copy', { index: 2 });
    const bad = invoke('pause_recording');
    expect(sent.map((s) => [s.command, s.args])).toEqual([['dictation_copy', { index: 2 }], ['pause_recording', {}]]);
    sent[0].answer(JSON.stringify({ ok: true }));
    sent[1].answer(JSON.stringify({ error: 'Nothing is being recorded' }));
    await expect(ok).resolves.toBe(true);
    await expect(bad).rejects.toBe('Nothing is being recorded');
  });

  it('rejects without a bridge, and hands a web-view error over as its text', async () => {
    await expect(invoke('get_snapshot')).rejects.toBeInstanceOf(Error);
    (window as any).webkit = { messageHandlers: { tolva: { postMessage: () => Promise.reject(new Error('Command nope not found')) } } };
    await expect(invoke('nope')).rejects.toBe('Command nope not found');
  });

  it('leaves the section key out when open_settings names none', () => {
    const sent = fakeProgram();
    openSettings();
    openSettings('dictation');
    expect(sent.map((s) => s.args)).toEqual([{}, { section: 'dictation' }]);
  });

  it('hands listeners the payload alone, until they unsubscribe', async () => {
    const got: unknown[] = [];
    const off = await listen('tolva://level', (v) => got.push(v));
    emit('tolva://level', 0.5);
    emit('tolva://grid', { atMs: 1 });
    off();
    emit('tolva://level', 0.7);
    expect(got).toEqual([0.5]);
  });
});

describe('useSnapshot', () => {
  function Probe() {
    const s = useSnapshot();
    return <span id="phase">{s ? s.phase : 'none'}</span>;
  }
  const phase = () => document.getElementById('phase')?.textContent;

  it('shows a state event that arrives before the answer, then the later answer', async () => {
    const sent = fakeProgram();
    const root = document.createElement('div');
    document.body.appendChild(root);
    await act(() => render(<Probe />, root));
    expect(phase()).toBe('none');
    expect(sent.map((s) => s.command)).toEqual(['get_snapshot']);
    await act(() => emit('tolva://state', { phase: 'recording' }));
    expect(phase()).toBe('recording');
    sent[0].answer(JSON.stringify({ ok: { phase: 'idle' } }));
    await flush();
    expect(phase()).toBe('idle');
  });

  it('stays empty when get_snapshot fails', async () => {
    const sent = fakeProgram();
    const root = document.createElement('div');
    document.body.appendChild(root);
    await act(() => render(<Probe />, root));
    sent[0].answer(JSON.stringify({ error: 'no' }));
    await flush();
    expect(phase()).toBe('none');
  });

  it('ignores an answer after the page component went away, and releases the subscription', async () => {
    const sent = fakeProgram();
    const root = document.createElement('div');
    document.body.appendChild(root);
    let renders = 0;
    function Counting() {
      const s = useSnapshot();
      renders++;
      return <span>{s ? s.phase : 'none'}</span>;
    }
    const others = listenerCount('tolva://state');
    await act(() => render(<Counting />, root));
    expect(listenerCount('tolva://state')).toBe(others + 1);
    await act(() => render(null, root));
    await flush();
    expect(listenerCount('tolva://state')).toBe(others);
    const before = renders;
    sent[0].answer(JSON.stringify({ ok: { phase: 'idle' } }));
    await flush();
    await act(() => emit('tolva://state', { phase: 'recording' }));
    expect(renders).toBe(before);
  });
});
