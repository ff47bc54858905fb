// The dashboard page in a real browser against the real dashboard server, whose callbacks
// are the harness's fakes: what the page shows of the server's messages, and what it sends.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { launch, screenshot } from '../../../tests/support/pages/browser.mjs';
import { startDashboard } from './harness.mjs';

const PNG = Buffer.from(
  '89504e470d0a1a0a0000000d49484452000000010000000108060000001f15c4890000000d49444154789c6360f8cf' +
  'c0f01f0005000201e5273fb50000000049454e44ae426082', 'hex');
const GIF = Buffer.from('474946383961010001000000002c00000000010001000002024401003b', 'hex');

let dashboard;
let browser;

before(async () => {
  dashboard = await startDashboard();
  browser = await launch();
});

after(async () => {
  await browser?.close();
  await dashboard?.stop();
});

async function openDashboard(server = dashboard) {
  const page = await browser.newPage();
  await page.goto(server.url);
  await page.locator('#status').filter({ hasText: /^(Connected - idle|Capturing)$/ }).waitFor();
  return page;
}

const text = (page, selector) => page.locator(selector).textContent();

// Waits for the element to read exactly expected, and fails showing what it read instead.
async function expectText(page, selector, expected) {
  try {
    await page.waitForFunction(([s, e]) => document.querySelector(s)?.textContent === e, [selector, expected],
      { timeout: 10000 });
  } catch (err) {
    assert.equal(await text(page, selector), expected, selector);
  }
}

// The image is one the server resolves by its file name, and it has loaded.
async function expectImage(page, selector, name) {
  const src = await page.locator(selector).getAttribute('src');
  assert.match(src, /^\/api\/image\?/);
  assert.equal(new URLSearchParams(src.slice(src.indexOf('?'))).get('name'), name);
  await page.waitForFunction((s) => document.querySelector(s)?.naturalWidth > 0, selector);
}

describe('dashboard page', () => {
  test('a new page is greeted with init: empty panes, browser card, live-view button, past tests', async () => {
    const page = await openDashboard();
    assert.match(await page.title(), /^Zelt - AI-Powered/);
    assert.equal(await text(page, '#status'), 'Connected - idle');
    assert.equal(await text(page, '#history-list'), 'No history yet');
    assert.equal(await text(page, '#question-pane'), 'No question captured yet.');
    assert.equal(await text(page, '#answer-pane'), 'Waiting for question...');
    // The card shows once init arrives, which may come after the socket's own status.
    await page.locator('#browser-card').waitFor({ state: 'visible', timeout: 10000 });
    assert.equal(await page.getByRole('link', { name: 'Practice pages' }).getAttribute('href'), '/samples/');
    assert.equal(await page.getByRole('button', { name: 'Show live view' }).isVisible(), true);
    assert.equal(await page.locator('#scan-panel').isVisible(), false);
    assert.equal(await page.getByRole('button', { name: 'Stop', exact: true }).isDisabled(), true);
    assert.equal(await page.getByRole('switch', { name: 'Keep recording' }).getAttribute('aria-checked'), 'false');
    await page.close();
  });

  test('past tests are listed with their timings, open to their questions, and show one again', async () => {
    const page = await openDashboard();
    const heads = page.locator('#tests-list .test-head');
    await heads.nth(1).waitFor();
    const lines = async (i) => (await heads.nth(i).locator('span').allInnerTexts()).filter(Boolean);
    assert.deepEqual(await lines(0), ['1 Q', 'Feb 2 09:01 AM', 'single captures', 'What is the capital of Australia?']);
    assert.deepEqual(await lines(1), ['3 Q', 'Jan 31 02:26 PM', 'Which planet is closest to the Sun?',
      'total 1m06s · record 45s · select 1.2s (live) · analyse 20s · first answer 1m08s',
      'model work 42s · overlap ×2.1 · frames 180 recorded, 40 sampled, 12 kept']);

    await heads.nth(1).click();
    const rows = page.locator('#tests-list .questions .entry');
    await rows.nth(2).waitFor();
    assert.deepEqual(await rows.allInnerTexts(), [
      'Q1B) Mercury',
      'Q256\nread 2.2s · answer 1.8s',
      'Q3The Pacific Ocean\nread 2.3s · answer 1.8s',
    ]);
    await rows.nth(0).click();
    assert.equal(await text(page, '#question-pane'),
      'Which planet is closest to the Sun?\n\nA) Venus\nB) Mercury\nC) Mars\nD) Earth');
    assert.equal(await text(page, '#answer-pane'), 'B) Mercury');
    await expectImage(page, '#frame-thumb img', 'frame_0001.jpg');
    assert.equal(await page.getByRole('button', { name: '▶ Show raw response' }).isVisible(), true);

    await heads.nth(1).click();
    await rows.first().waitFor({ state: 'detached' });
    assert.equal(await heads.nth(1).getAttribute('aria-expanded'), 'false');
    await page.close();
  });

  test('results pushed by the server are shown, kept in the history, and shown again on a click', async () => {
    const page = await openDashboard();
    const { frames } = await dashboard.info();
    const question = 'Q1: Which gas do plants take in from the air to make their food?\n\nA. Oxygen\nB. Carbon dioxide';
    await dashboard.pushResult({ question, answer: 'B. Carbon dioxide', image_path: frames[0],
      raw_text: 'Question 1 asks about gases.\nAnswer: B' });
    await expectText(page, '#answer-pane', 'B. Carbon dioxide');
    assert.equal(await text(page, '#question-pane'), question);
    await expectImage(page, '#frame-thumb img', 'frame_0001.jpg');
    assert.equal(await page.getByRole('button', { name: 'Find', exact: true }).isVisible(), true);
    assert.equal(await page.getByRole('button', { name: 'Select', exact: true }).isVisible(), true);

    const raw = page.getByRole('button', { name: '▶ Show raw response' });
    await raw.click();
    assert.equal(await page.getByRole('button', { name: '▼ Hide raw response' }).isVisible(), true);
    assert.equal(await text(page, '#raw-pane'), 'Question 1 asks about gases.\nAnswer: B');

    await dashboard.pushResult({ question: 'Name the process', answer: '', image_path: '/nowhere/frame_9.jpg' });
    await expectText(page, '#answer-pane', 'Unable to determine answer');
    assert.equal(await page.locator('#frame-thumb').isVisible(), false, 'an unresolved image has no address');
    assert.equal(await page.getByRole('button', { name: 'Find', exact: true }).isVisible(), true);
    assert.equal(await page.getByRole('button', { name: 'Select', exact: true }).isVisible(), false);
    assert.equal(await page.locator('#raw-toggle').isVisible(), false);

    await dashboard.pushResult({ question: '', answer: '' });
    await expectText(page, '#question-pane', 'Unable to parse question');
    assert.equal(await page.getByRole('button', { name: 'Find', exact: true }).isVisible(), false);

    const entries = page.locator('#history-list .entry');
    assert.equal(await entries.count(), 3);
    const oldest = entries.nth(2);
    assert.equal(await oldest.locator('.q').innerText(),
      'Q1: Which gas do plants take in from the air to make their f...');
    assert.equal(await oldest.locator('.a').innerText(), 'B. Carbon dioxide');
    await oldest.click();
    assert.equal(await text(page, '#question-pane'), question);

    // A page opened later gets the whole history in init and shows the newest entry.
    const late = await openDashboard();
    assert.equal(await late.locator('#history-list .entry').count(), 3);
    assert.equal(await text(late, '#question-pane'), 'Unable to parse question');
    await late.close();
    await page.close();
  });

  test('the image viewer fits or shows actual size, and closes on Escape or a click beside it', async () => {
    const page = await openDashboard();
    await page.locator('#history-list .entry').nth(2).click();
    await page.locator('#frame-thumb img').click();
    const viewer = page.getByRole('dialog', { name: 'Image viewer' });
    await viewer.waitFor();
    await expectText(page, '#viewer-size', '640 × 400 px');
    assert.equal(await page.getByRole('link', { name: 'Open image alone' }).getAttribute('href'),
      await page.locator('#frame-thumb img').getAttribute('src'));
    const img = page.locator('#viewer-stage img');
    assert.equal(await img.getAttribute('class'), 'fit');
    await img.click();
    assert.equal(await img.getAttribute('class'), 'actual');
    await page.keyboard.press('Escape');
    assert.equal(await viewer.isVisible(), false);
    assert.equal(await page.locator('#viewer-stage img').count(), 0, 'closing drops the image');

    await page.locator('#frame-thumb img').click();
    await viewer.waitFor();
    await page.mouse.click(5, 300);
    assert.equal(await viewer.isVisible(), false);
    await page.close();
  });

  test('the browser controls send their operations and show the answers', async () => {
    const page = await openDashboard();
    await dashboard.pushResult({ question: 'Q5: Which organ pumps blood?', answer: 'C. Heart' });
    await expectText(page, '#answer-pane', 'C. Heart');

    const cases = [
      { button: 'Next', op: 'next', args: {}, reply: 'Done: next', where: '#browser-msg' },
      { button: 'Previous', op: 'prev', args: {}, reply: 'Done: prev', where: '#browser-msg' },
      { button: 'Flag', op: 'flag', args: {}, reply: 'Done: flag', where: '#browser-msg' },
      { button: 'Find', op: 'find', args: { text: 'Q5: Which organ pumps blood?', answer: 'C. Heart' },
        reply: 'Found “Q5: Which organ pumps blood?”', where: '#question-msg' },
      { button: 'Select', op: 'select', args: { text: 'Q5: Which organ pumps blood?', answer: 'C. Heart' },
        reply: 'Selected “C. Heart”', where: '#question-msg' },
    ];
    for (const c of cases) {
      const since = (await dashboard.calls()).length;
      await page.getByRole('button', { name: c.button, exact: true }).click();
      const [call] = await dashboard.waitCalls(since, (calls) => calls.length > 0);
      assert.deepEqual(call, { action: 'browser', op: c.op, args: c.args }, c.button);
      await expectText(page, c.where, c.reply);
      await page.getByRole('button', { name: c.button, exact: true }).and(page.locator(':enabled')).waitFor();
    }

    const box = page.getByRole('textbox', { name: 'Question number' });
    const since = (await dashboard.calls()).length;
    await box.fill('12a');
    await page.getByRole('button', { name: 'Go' }).click();
    assert.equal(await text(page, '#browser-msg'), 'Enter a question number');
    await box.fill('7');
    await box.press('Enter');
    const calls = await dashboard.waitCalls(since, (cs) => cs.length > 0);
    assert.deepEqual(calls, [{ action: 'browser', op: 'goto', args: { n: '7' } }], '12a sent nothing');
    await expectText(page, '#browser-msg', 'Went to question 7');
    await page.close();
  });

  test('a walk disables the other browser buttons until the server says it ended', async () => {
    const page = await openDashboard();
    const others = ['Previous', 'Next', 'Flag', 'Go', 'Find', 'Select'];
    const disabled = () => Promise.all(others.map((name) =>
      page.getByRole('button', { name, exact: true }).isDisabled()));

    const since = (await dashboard.calls()).length;
    await page.getByRole('button', { name: 'Walk test' }).click();
    await page.getByRole('button', { name: 'Stop walk' }).and(page.locator(':enabled')).waitFor();
    assert.deepEqual(await dashboard.waitCalls(since, (cs) => cs.length > 0),
      [{ action: 'browser', op: 'walk', args: {} }]);
    assert.equal(await text(page, '#walk-msg'), 'Walking the test…');
    assert.deepEqual(await disabled(), others.map(() => true));

    await dashboard.pushWalk({ running: true, message: 'Step 3: down the page' });
    await expectText(page, '#walk-msg', 'Step 3: down the page');

    await page.getByRole('button', { name: 'Stop walk' }).click();
    await page.getByRole('button', { name: 'Walk test' }).and(page.locator(':enabled')).waitFor();
    assert.equal(await text(page, '#walk-msg'), 'Walk stopped');
    assert.deepEqual(await disabled(), others.map(() => false));
    await page.close();
  });

  test('an operation in flight holds its buttons; a refusal is marked and gives them back', async () => {
    const page = await browser.newPage();
    const held = [];
    let release = null;
    let toPage = null;
    await page.routeWebSocket(/\/ws$/, (ws) => {
      const server = ws.connectToServer();
      server.onMessage((message) => {
        const type = JSON.parse(message).type;
        if (type === 'browser' || type === 'walk') {
          held.push(JSON.parse(message));
          release?.();
        } else {
          ws.send(message);
        }
      });
      toPage = (msg) => ws.send(JSON.stringify(msg));
    });
    const answer = async (op) => {
      while (!held.some((m) => m.type === 'browser' && m.op === op)) {
        await new Promise((resolve) => { release = resolve; });
      }
      const i = held.findIndex((m) => m.type === 'browser' && m.op === op);
      return held.splice(i, 1)[0];
    };
    await page.goto(dashboard.url);
    await page.locator('#status').filter({ hasText: 'Connected - idle' }).waitFor();
    const button = (name) => page.getByRole('button', { name, exact: true });

    await button('Next').click();
    assert.equal(await text(page, '#browser-msg'), 'Working…');
    assert.equal(await button('Next').isDisabled(), true);
    assert.equal(await button('Previous').isDisabled(), false, 'only the operation sent waits');
    toPage(await answer('next'));
    await expectText(page, '#browser-msg', 'Done: next');
    assert.equal(await button('Next').isDisabled(), false);

    await button('Select').click();
    assert.equal(await text(page, '#question-msg'), 'Answering…');
    assert.equal(await button('Select').isDisabled(), true);
    toPage({ ...(await answer('select')), ok: false, message: 'the browser is busy' });
    await expectText(page, '#question-msg', 'the browser is busy');
    assert.equal(await page.locator('#question-msg').getAttribute('class'), 'msg error');
    assert.equal(await button('Select').isDisabled(), false);

    // A walk that will not start sends no walk state: its refusal must give the button back.
    await button('Walk test').click();
    assert.equal(await button('Walk test').isDisabled(), true);
    toPage({ ...(await answer('walk')), ok: false, message: 'the watcher would not start' });
    await expectText(page, '#browser-msg', 'the watcher would not start');
    assert.equal(await button('Walk test').isDisabled(), false);
    assert.equal(await button('Next').isDisabled(), false);
    await page.close();
    await dashboard.pushWalk({ running: false, message: '' });
  });

  test('capture, start, stop, the scan button and the keep-recording switch send their actions', async () => {
    const page = await openDashboard();
    const button = (name) => page.getByRole('button', { name, exact: true });
    const act = async (name, expected) => {
      const since = (await dashboard.calls()).length;
      await button(name).click();
      const calls = await dashboard.waitCalls(since, (cs) => cs.length > 0);
      assert.deepEqual(calls[0], expected, name);
    };

    await act('Capture Now', { action: 'capture' });
    await expectText(page, '#question-pane', 'What is the capital of Australia?');
    await expectImage(page, '#frame-thumb img', 'screen_20240202_090100.jpg');

    await act('Start Auto', { action: 'start' });
    await dashboard.pushRunning(true);
    await expectText(page, '#status', 'Capturing');
    assert.equal(await button('Start Auto').isDisabled(), true);
    assert.equal(await button('Start Scan').isDisabled(), true);
    await act('Stop', { action: 'stop' });
    await dashboard.pushRunning(false);
    await expectText(page, '#status', 'Connected - idle');
    assert.equal(await button('Stop').isDisabled(), true);

    await act('Start Scan', { action: 'scan_start' });
    await button('Stop Scan').waitFor();
    assert.equal(await button('Stop Scan').isDisabled(), false, 'a recording scan can be stopped');
    for (const name of ['Capture Now', 'Start Auto', 'Upload Image']) {
      assert.equal(await button(name).isDisabled(), true, name + ' while busy');
    }
    assert.equal(await page.getByRole('switch').isDisabled(), true);
    assert.equal(await text(page, '#scan-hint'), 'Scroll down through the test steadily, and press Stop Scan at the end.');

    await act('Stop Scan', { action: 'scan_stop' });
    await expectText(page, '#scan-phase', 'done');
    assert.equal(await page.locator('#scan-panel').getAttribute('class'), 'card scan finished');
    assert.deepEqual(await page.locator('#scan-counters li').allInnerTexts(),
      ['Frames 12', 'Kept 4', 'Read 4/4', 'Sightings 6', 'Questions 3', 'Complete 3', 'Answered 3']);
    assert.equal(await button('Start Scan').isDisabled(), false);
    // The finished scan reloads the past tests, beyond the read at load.
    await page.waitForFunction(() => performance.getEntriesByType('resource')
      .filter((e) => e.name.endsWith('/api/tests')).length >= 2);

    const keep = page.getByRole('switch', { name: 'Keep recording' });
    const since = (await dashboard.calls()).length;
    await keep.click();
    await page.locator('#keep-switch[aria-checked="true"]').waitFor();
    assert.equal(await text(page, '#keep-note'), '· re-analysable, uses disk');
    await keep.click();
    await page.locator('#keep-switch[aria-checked="false"]').waitFor();
    assert.equal(await text(page, '#keep-note'), '· discarded after analysis');
    assert.deepEqual(await dashboard.waitCalls(since, (cs) => cs.length === 2), [
      { action: 'keep_recording', value: true },
      { action: 'keep_recording', value: false },
    ]);
    // The switch shows what the server reports, whoever changed it.
    await dashboard.pushKeepRecording(true);
    await page.locator('#keep-switch[aria-checked="true"]').waitFor();
    await dashboard.pushKeepRecording(false);
    await page.locator('#keep-switch[aria-checked="false"]').waitFor();
    await page.close();
  });

  test('scan phases: the panes clear when a scan gets ready, counters show, errors mark the panel', async () => {
    const page = await openDashboard();
    await dashboard.pushScan({ phase: 'done', message: 'Finished' });
    await expectText(page, '#scan-phase', 'done');
    await dashboard.pushResult({ question: 'Q2: What is 7 × 8?', answer: '56' });
    await expectText(page, '#answer-pane', '56');

    await dashboard.pushScan({ phase: 'ready', message: 'Ready', recording: false });
    await expectText(page, '#question-pane', 'No question captured yet.');
    assert.equal(await text(page, '#scan-hint'),
      'The scan starts from what is on screen: bring the test back to question 1 first.');

    await dashboard.pushResult({ question: 'Q3: Name the largest ocean.', answer: 'Pacific' });
    await expectText(page, '#answer-pane', 'Pacific');
    await dashboard.pushScan({ phase: 'focusing', message: 'Bringing the window forward' });
    await expectText(page, '#scan-phase', 'focusing');
    assert.equal(await text(page, '#answer-pane'), 'Pacific', 'ready to focusing keeps the panes');

    await dashboard.pushScan({ phase: 'reading', message: 'Reading frames', frames_total: 30, frames_selected: 0,
      frames_done: 5, sightings: 9 });
    await expectText(page, '#scan-phase', 'reading');
    assert.deepEqual(await page.locator('#scan-counters li').allInnerTexts(), ['Frames 30', 'Read 5/?', 'Sightings 9']);
    assert.match(await text(page, '#scan-hint'), /^Sightings count every reading of every frame/);

    await dashboard.pushScan({ phase: 'error', message: 'Scan failed', error: 'the window closed' });
    await expectText(page, '#scan-error', 'the window closed');
    assert.equal(await page.locator('#scan-panel').getAttribute('class'), 'card scan failed');
    assert.equal(await page.locator('#scan-hint').isVisible(), false);
    await dashboard.pushScan({ phase: 'done', message: 'Finished' });
    await expectText(page, '#scan-phase', 'done');
    await page.close();
  });

  test('uploads: chosen and dropped files are posted in order, failures replace the question pane', async () => {
    const page = await openDashboard();
    const since = (await dashboard.calls()).length;
    await page.locator('#file-input').setInputFiles([
      { name: 'first.png', mimeType: 'image/png', buffer: PNG },
      { name: 'second.png', mimeType: 'image/png', buffer: PNG },
    ]);
    const uploads = await dashboard.waitCalls(since, (cs) => cs.filter((c) => c.action === 'upload').length === 2);
    for (const call of uploads) assert.match(call.path, /\/uploads\/upload_\d{8}_\d{6}\.\d{3}\.png$/);
    await expectText(page, '#question-pane', 'What is 2 + 2?');
    const posts = browser.requests.filter((u) => u.endsWith('/api/upload'));
    assert.ok(posts.length >= 2);

    await page.locator('#file-input').setInputFiles({ name: 'anim.gif', mimeType: 'image/gif', buffer: GIF });
    await expectText(page, '#question-pane', 'Upload failed: only JPEG and PNG are supported (got image/gif)');

    const dropped = (await dashboard.calls()).length;
    await page.evaluate((bytes) => {
      const data = new DataTransfer();
      data.items.add(new File([new Uint8Array(bytes)], 'dropped.png', { type: 'image/png' }));
      document.body.dispatchEvent(new DragEvent('drop', { dataTransfer: data, bubbles: true, cancelable: true }));
    }, [...PNG]);
    await dashboard.waitCalls(dropped, (cs) => cs.some((c) => c.action === 'upload'));
    await page.close();
  });

  test('the live view streams while shown, reports the camera state, and is remembered', async () => {
    const page = await openDashboard();
    await page.getByRole('button', { name: 'Show live view' }).click();
    const stream = page.locator('#live-frame img');
    assert.match(await stream.getAttribute('src'), /^\/api\/preview\?t=\d+$/);
    await expectText(page, '#preview-badge', 'live');
    assert.equal(await page.locator('#preview-overlay').isVisible(), false);
    assert.equal(await page.evaluate(() => localStorage.getItem('corvale.preview')), '1');
    await page.waitForFunction(() => document.querySelector('#live-frame img').naturalWidth > 0);
    await screenshot(page, 'dashboard-live-view');

    await dashboard.failPreview('the desktop is locked');
    await expectText(page, '#preview-badge', 'error');
    assert.match(await text(page, '#preview-overlay'), /^The camera could not be opened: .*the desktop is locked$/);
    await dashboard.mendPreview();
    await expectText(page, '#preview-badge', 'live');

    // The choice outlives the page.
    await page.reload();
    await page.locator('#live-frame img').waitFor();
    await page.getByRole('button', { name: 'Hide live view' }).click();
    assert.equal(await page.locator('#live-frame img').count(), 0, 'hiding removes the stream');
    assert.equal(await page.locator('#preview-card').isVisible(), false);
    assert.equal(await page.evaluate(() => localStorage.getItem('corvale.preview')), '0');
    await page.reload();
    await page.locator('#status').filter({ hasText: 'Connected - idle' }).waitFor();
    assert.equal(await page.locator('#live-frame img').count(), 0);
    await page.close();
  });

  test('without browser control there is no browser card, Find, Select or practice link', async () => {
    const page = await browser.newPage();
    await page.routeWebSocket(/\/ws$/, (ws) => {
      const server = ws.connectToServer();
      server.onMessage((message) => {
        const msg = JSON.parse(message);
        // A result that races ahead of init is replaced by the history init brings.
        if (msg.type === 'init') {
          ws.send(JSON.stringify({ type: 'result', result: { question: 'Early bird', answer: 'Too soon' } }));
          msg.browser = false;
        }
        ws.send(JSON.stringify(msg));
      });
    });
    await page.goto(dashboard.url);
    await page.locator('#status').filter({ hasText: 'Connected - idle' }).waitFor();
    await page.locator('#history-list .entry').first().waitFor();
    assert.equal(await page.locator('#browser-card').isVisible(), false);
    assert.equal(await page.getByRole('link', { name: 'Practice pages' }).isVisible(), false);
    assert.equal(await page.getByRole('button', { name: 'Find', exact: true }).isVisible(), false);
    assert.equal(await page.getByRole('button', { name: 'Select', exact: true }).isVisible(), false);
    assert.equal(await page.locator('#history-list').getByText('Early bird').count(), 0);
    await page.close();
  });

  test('past tests: no store, no tests, and failed reads each say so', async () => {
    const cases = [
      { reply: { status: 200, json: { enabled: false, tests: [] } },
        shown: 'Not saving tests. Start Zelt with -store-url to keep them.' },
      { reply: { status: 200, json: { enabled: true, tests: [] } }, shown: 'No saved tests yet' },
      { reply: { status: 502, body: 'could not list past tests: node down\n' }, shown: 'Could not load saved tests' },
      { reply: { status: 200, body: 'not json' }, shown: 'Could not load saved tests' },
    ];
    for (const c of cases) {
      const page = await browser.newPage();
      await page.route((url) => url.pathname === '/api/tests', (route) => route.fulfill(c.reply));
      await page.goto(dashboard.url);
      await expectText(page, '#tests-list', c.shown);
      await page.close();
    }

    // A test whose questions cannot be read opens to none.
    const page = await browser.newPage();
    await page.route((url) => url.pathname === '/api/tests' && url.searchParams.has('scan'),
      (route) => route.fulfill({ status: 502, body: 'could not read that test: node down\n' }));
    await page.goto(dashboard.url);
    await page.locator('#tests-list .test-head').nth(1).click();
    await expectText(page, '#tests-list .questions', 'No questions');
    await page.close();
  });

  test('an upload refused with an empty answer reports its status', async () => {
    const page = await openDashboard();
    await page.route((url) => url.pathname === '/api/upload', (route) => route.fulfill({ status: 500, body: '' }));
    await page.locator('#file-input').setInputFiles({ name: 'x.png', mimeType: 'image/png', buffer: PNG });
    await expectText(page, '#question-pane', 'Upload failed: HTTP 500');
    await page.close();
  });

  test('a live stream that breaks is opened again while the view is shown', async () => {
    const page = await openDashboard();
    let attempts = 0;
    await page.route((url) => url.pathname === '/api/preview', (route) => {
      attempts++;
      return attempts === 1 ? route.fulfill({ status: 503, body: 'no camera\n' }) : route.continue();
    });
    await page.getByRole('button', { name: 'Show live view' }).click();
    await page.waitForFunction(() => document.querySelector('#live-frame img')?.naturalWidth > 0, null,
      { timeout: 10000 });
    assert.equal(attempts, 2);
    assert.equal(await page.locator('#live-frame img').count(), 1, 'a retry replaces the broken image');
    await page.getByRole('button', { name: 'Hide live view' }).click();
    await page.close();
  });

  test('durations read as the page prints them', async () => {
    const page = await openDashboard();
    const cases = [[0, '0s'], [undefined, '0s'], [4200, '4.2s'], [59600, '60s'], [61000, '1m01s'], [65000, '1m05s'],
      [600000, '10m00s']];
    for (const [ms, expected] of cases) {
      assert.equal(await page.evaluate((v) => formatDuration(v), ms), expected, String(ms));
    }
    await page.close();
  });

  test('the page reaches for no other host and raises no script errors', () => {
    assert.deepEqual(browser.foreign(dashboard.url), []);
    assert.ok(browser.sockets.length > 0);
    assert.deepEqual(browser.errors, []);
  });
});

describe('dashboard page with a few answered questions', () => {
  test('screenshot', async () => {
    const server = await startDashboard();
    try {
      const page = await openDashboard(server);
      await page.setViewportSize({ width: 1280, height: 1000 });
      const { frames } = await server.info();
      const results = [
        { question: 'Q1: Which gas do plants take in from the air to make their food?\n\nA. Oxygen\nB. Carbon dioxide' +
          '\nC. Nitrogen\nD. Hydrogen', answer: 'B. Carbon dioxide', image_path: frames[0] },
        { question: 'Q6: Plants make their food by ____ in the ____ of their leaves.',
          answer: '1. photosynthesis 2. chloroplasts', image_path: frames[0] },
        { question: 'Q7: What is the chemical symbol for gold?\n\nA. Ag\nB. Au\nC. Gd\nD. Go', answer: 'B. Au',
          image_path: frames[1], raw_text: 'The symbol Au comes from the Latin aurum.\nAnswer: B' },
      ];
      for (const result of results) await server.pushResult(result);
      await expectText(page, '#answer-pane', 'B. Au');
      await server.pushScan({ phase: 'answering', message: 'Answering questions', frames_total: 48,
        frames_selected: 14, frames_done: 14, sightings: 31, questions_found: 8, questions_complete: 7,
        questions_partial: 1, answers_done: 3 });
      await expectText(page, '#scan-phase', 'answering');
      await page.waitForFunction(() => document.querySelector('#frame-thumb img')?.naturalWidth > 0);
      await page.locator('#tests-list .test-head').nth(1).click();
      await page.locator('#tests-list .questions .entry').nth(2).waitFor();
      await page.evaluate(() => window.scrollTo(0, 0));
      await screenshot(page, 'dashboard');
      await page.close();
    } finally {
      await server.stop();
    }
  });
});

describe('dashboard page across a server restart', () => {
  test('the page reconnects by itself and clears what the old server had shown', async () => {
    let server = await startDashboard();
    try {
      const page = await openDashboard(server);
      await server.pushResult({ question: 'Before the restart', answer: 'Old' });
      await expectText(page, '#answer-pane', 'Old');
      const port = server.port;
      await server.stop();
      await expectText(page, '#status', 'Disconnected - Reconnecting...');
      server = await startDashboard(port);
      await page.locator('#status').filter({ hasText: 'Connected - idle' }).waitFor({ timeout: 15000 });
      await expectText(page, '#question-pane', 'No question captured yet.');
      assert.equal(await text(page, '#history-list'), 'No history yet');
      await page.close();
    } finally {
      await server.stop();
    }
  });
});
