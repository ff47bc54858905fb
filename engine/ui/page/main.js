'use strict';
// The shell: tab buttons and panels, each tab's module started once and
// shown whenever its tab comes on screen.
(() => {
  const views = { files: Files, graph: Graph, peers: Peers, activity: Activity, data: Data, help: Help };

  function show({ tab }) {
    document.querySelectorAll('#tabs [role=tab]').forEach((b) => {
      const on = b.dataset.tab === tab;
      b.classList.toggle('on', on);
      b.setAttribute('aria-selected', String(on));
    });
    document.querySelectorAll('main > .panel').forEach((p) => {
      p.hidden = p.id !== 'panel-' + tab;
    });
    if (views[tab]) views[tab].show();
  }

  document.querySelectorAll('#tabs [role=tab]').forEach((b) => {
    b.addEventListener('click', () => Router.go(b.dataset.tab));
  });
  Drawer.start();
  Viewer.start();
  Object.values(views).forEach((v) => v.start());
  Transfers.start();
  Router.onChange(show);
  // The list is read at the height the header reports, so the header comes first.
  Header.start().finally(() => Router.start());
})();
