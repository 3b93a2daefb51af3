// Native pop-up menus through the window shell. Each button holds one menu and
// rebuilds it only when what it shows has changed.
import { popoverMenuOpen, shellCall } from '../runtime';
import type { MenuAction, MenuItem } from './logic';

interface Held {
  key: string;
  id: number;
  actions: Map<number, MenuAction>;
}

export class NativeMenu {
  private held: Held | null = null;

  constructor(private readonly onAction: (action: MenuAction) => void) {}

  /** Builds the menu when its key changed, then pops it up at (x, y) in page coordinates. */
  async open(key: string, items: MenuItem[], x: number, y: number): Promise<void> {
    if (!this.held || this.held.key !== key) {
      const old = this.held;
      this.held = null;
      const actions = new Map<number, MenuAction>();
      const wire = items.map((item, index) => {
        if (item.kind === 'separator') return { kind: 'separator' };
        if (item.action !== undefined) actions.set(index, item.action);
        return { kind: 'item', id: index, text: item.text, enabled: item.enabled, checked: item.checked ?? null };
      });
      try {
        const id = await shellCall<number>('menu_new', { items: wire });
        this.held = { key, id, actions };
      } catch {
        if (old) this.release(old);
        return;
      }
      if (old) this.release(old);
    }
    const held = this.held!;
    await popoverMenuOpen(true).catch(() => {});
    try {
      const chosen = await shellCall<number | null>('menu_popup', { menu: held.id, x: Math.round(x), y: Math.round(y) });
      const action = chosen == null ? undefined : held.actions.get(chosen);
      if (action !== undefined) this.onAction(action);
    } catch {
      // A failed pop-up shows nothing; the flag below is reset all the same.
    } finally {
      await popoverMenuOpen(false).catch(() => {});
    }
  }

  /** Closes the held menu; the button that owned it is going away. */
  dispose(): void {
    if (this.held) this.release(this.held);
    this.held = null;
  }

  private release(h: Held): void {
    shellCall('menu_close', { menu: h.id }).catch(() => {});
  }
}
