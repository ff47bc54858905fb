'use strict';
// Which view is on screen. The fragment names it ("#" tab, then "/" and the
// tab's own view); the query parameters tab, file and view are read once.
const Router = (() => {
  const TABS = ['files', 'graph', 'peers', 'activity', 'data', 'stores', 'notebooks', 'pipelines', 'libraries',
    'import', 'help'];
  const params = new URLSearchParams(location.search);
  const initial = Object.freeze({ tab: params.get('tab') || '', file: params.get('file') || '',
    view: params.get('view') || '' });
  const listeners = [];
  let current = { tab: '', view: '' };

  function read(fragment) {
    const text = decodeURIComponent(String(fragment || '').replace(/^#/, ''));
    const at = text.indexOf('/');
    const tab = at < 0 ? text : text.slice(0, at);
    return { tab: TABS.includes(tab) ? tab : '', view: at < 0 ? '' : text.slice(at + 1) };
  }

  function write(tab, view) {
    return '#' + tab + (view ? '/' + view.split('/').map(encodeURIComponent).join('/') : '');
  }

  function show(tab, view) {
    if (!TABS.includes(tab)) tab = 'files';
    const changed = tab !== current.tab || view !== current.view;
    current = { tab, view: view || '' };
    if (changed) listeners.forEach((fn) => fn(current));
  }

  // Switching replaces the history entry; back and forward, and a pasted
  // link, arrive as a change of the fragment.
  function go(tab, view = '') {
    const target = write(tab, view);
    if (location.hash !== target) history.replaceState(null, '', target);
    show(tab, view);
  }

  function start() {
    window.addEventListener('hashchange', () => {
      const next = read(location.hash);
      show(next.tab || 'files', next.view);
    });
    const fromFragment = read(location.hash);
    const tab = TABS.includes(initial.tab) ? initial.tab : fromFragment.tab || 'files';
    go(tab, tab === fromFragment.tab ? fromFragment.view : '');
  }

  return {
    TABS,
    initial,
    onChange: (fn) => listeners.push(fn),
    tab: () => current.tab,
    view: () => current.view,
    go,
    start,
  };
})();
