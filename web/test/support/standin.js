// The program's side of the bridge, played inside the page: it answers
// commands from a script, records every call, and keeps native menus.
// Installed before any page script runs.
function install(config) {
  const st = {
    snapshot: config.snapshot,
    replies: config.replies || {},
    calls: [],
    shell: [],
    held: [],
    menus: {},
    nextMenu: 1,
    menuChoice: null,
    version: config.version === undefined ? '0.1.12' : config.version,
    failMenuBuild: false,
  };
  window.__standin = st;
  const reply = (value) => Promise.resolve(JSON.stringify({ ok: value === undefined ? null : value }));
  const reject = (text) => Promise.resolve(JSON.stringify({ error: text }));
  window.webkit = {
    messageHandlers: {
      tolva: {
        postMessage(text) {
          const { command, args } = JSON.parse(text);
          st.calls.push({ command, args });
          if (command === 'get_snapshot') return st.snapshot === null ? reject('not ready') : reply(st.snapshot);
          const r = st.replies[command];
          if (r && r.hold) {
            return new Promise((resolve) => st.held.push({ command, answer: (v) => resolve(JSON.stringify(v)) }));
          }
          if (r && 'error' in r) return reject(r.error);
          return reply(r ? r.ok : null);
        },
      },
      tolvaShell: {
        postMessage(text) {
          const { op, args } = JSON.parse(text);
          st.shell.push({ op, args });
          if (op === 'app_version') return st.version === null ? reject('no version') : reply(st.version);
          if (op === 'menu_new') {
            if (st.failMenuBuild) return reject('menu failed');
            const id = st.nextMenu++;
            st.menus[id] = args.items;
            return reply(id);
          }
          if (op === 'menu_popup') {
            const items = st.menus[args.menu] || [];
            const chosen = items.find((i) => i.kind === 'item' && i.text === st.menuChoice);
            st.menuChoice = null;
            return reply(chosen ? chosen.id : null);
          }
          if (op === 'menu_close') {
            delete st.menus[args.menu];
            return reply(null);
          }
          return reject(`Command ${op} not allowed by ACL`);
        },
      },
    },
  };
}
