// The one place where a page talks to the program. The program's side is the
// script-message handlers in src/platform/linux/gtk_shell.cpp and the dispatcher
// in src/commands/commands.h.

type Reply = { ok?: unknown; error?: unknown };

interface MessageHandler {
  postMessage(message: string): Promise<unknown>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: Record<string, MessageHandler | undefined> };
    __tolvaEvent?: (name: string, payload: unknown) => void;
  }
}

const COMMAND_HANDLER = 'tolva';
const SHELL_HANDLER = 'tolvaShell';

function handler(name: string): MessageHandler | undefined {
  return window.webkit?.messageHandlers?.[name];
}

// The program answers with a JSON text {"ok": value} or {"error": text}.
function decodeReply(reply: unknown): unknown {
  let parsed: Reply;
  try {
    parsed = typeof reply === 'string' ? (JSON.parse(reply) as Reply) : (reply as Reply);
  } catch {
    throw new Error('unreadable reply');
  }
  if (parsed && typeof parsed === 'object' && 'error' in parsed) throw parsed.error;
  return parsed && typeof parsed === 'object' && 'ok' in parsed ? parsed.ok ?? null : null;
}

// A rejection from the web view arrives as an Error; pages want its text.
function rejectionText(reason: unknown): unknown {
  if (reason instanceof Error && reason.message) return reason.message;
  return reason;
}

function post(handlerName: string, message: object): Promise<unknown> {
  const h = handler(handlerName);
  if (!h) return Promise.reject(new Error('no command bridge'));
  let sent: Promise<unknown>;
  try {
    sent = Promise.resolve(h.postMessage(JSON.stringify(message)));
  } catch (e) {
    return Promise.reject(rejectionText(e));
  }
  return sent.then(decodeReply, (e) => Promise.reject(rejectionText(e)));
}

/** Invokes one program command by name; resolves with its answer (null when it answers nothing). */
export function invoke<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  return post(COMMAND_HANDLER, { command, args }) as Promise<T>;
}

/** Calls one of the window shell's own operations (version, native menus). */
export function shellCall<T = unknown>(op: string, args: Record<string, unknown> = {}): Promise<T> {
  return post(SHELL_HANDLER, { op, args }) as Promise<T>;
}

type Listener = (payload: unknown) => void;
const listeners = new Map<string, Set<Listener>>();

// The program delivers every event by calling this function with the event
// name and the payload as a JSON text.
function deliver(name: string, payload: unknown): void {
  const set = listeners.get(name);
  if (!set || set.size === 0) return;
  let value = payload;
  if (typeof payload === 'string') {
    try {
      value = JSON.parse(payload);
    } catch {
      return;
    }
  }
  for (const cb of [...set]) {
    try {
      cb(value);
    } catch (e) {
      console.error(e);
    }
  }
}

if (typeof window !== 'undefined') window.__tolvaEvent = deliver;

/** Subscribes to one program event; resolves with the function that ends the subscription. */
export function listen<T = unknown>(event: string, callback: (payload: T) => void): Promise<() => void> {
  let set = listeners.get(event);
  if (!set) listeners.set(event, (set = new Set()));
  const cb = callback as Listener;
  set.add(cb);
  return Promise.resolve(() => {
    listeners.get(event)?.delete(cb);
  });
}

/** How many subscriptions an event has; pages use it to check they cleaned up. */
export function listenerCount(event: string): number {
  return listeners.get(event)?.size ?? 0;
}
