'use strict';
// Timers for what is on screen: a tick does nothing while the document is
// hidden or while its view is not the one shown, and never overlaps the last.
const Poll = (() => {
  const timers = new Set();

  // Calls fn every ms while when() holds and the document is visible;
  // returns a stop function.
  function every(ms, fn, when = () => true) {
    const timer = { fn, when, busy: false, id: 0 };
    timer.id = setInterval(() => tick(timer), ms);
    timers.add(timer);
    return () => {
      clearInterval(timer.id);
      timers.delete(timer);
    };
  }

  async function tick(timer) {
    if (document.hidden || timer.busy || !timer.when()) return;
    timer.busy = true;
    try {
      await timer.fn();
    } catch (err) {
      console.warn('poll:', err.message);
    } finally {
      timer.busy = false;
    }
  }

  // Coming back into view catches up at once instead of at the next tick.
  document.addEventListener('visibilitychange', () => {
    if (!document.hidden) timers.forEach(tick);
  });

  // One call after ms of quiet: each call moves the time on.
  function debounce(ms, fn) {
    let id = 0;
    return (...args) => {
      clearTimeout(id);
      id = setTimeout(() => fn(...args), ms);
    };
  }

  return { every, debounce };
})();
