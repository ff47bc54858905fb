// The practice pages, in a real browser: each loads, lays out the whole bank, and answers
// clicks and typing the way its layout promises.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { launch, screenshot } from '../../../tests/support/pages/browser.mjs';
import { startDashboard } from './harness.mjs';

const LAYOUTS = ['long-scroll', 'one-at-a-time', 'sidebar', 'tabs', 'accordion', 'load-more'];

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

async function open(name) {
  const page = await browser.newPage();
  const response = await page.goto(new URL('samples/' + name, dashboard.url).href);
  assert.equal(response.status(), 200, name);
  return page;
}

// What one layout shows once all its questions are reachable, counted from the page itself.
function bankShape(page) {
  return page.evaluate(() => {
    const questions = Array.from(document.querySelectorAll('section.question'));
    const kind = (section) => {
      if (section.querySelector('input[type=radio]')) return 'radio';
      if (section.querySelector('input[type=checkbox]')) return 'checkbox';
      if (section.querySelector('textarea')) return 'essay';
      if (section.querySelector('input[type=text]')) return 'blank';
      return 'none';
    };
    return questions.map((section) => kind(section));
  });
}

describe('practice pages', () => {
  test('the index lists the six layouts, and every page links back to the dashboard', async () => {
    const page = await open('');
    const links = await page.locator('ul.layouts a').evaluateAll((as) => as.map((a) => a.getAttribute('href')));
    assert.deepEqual(links, LAYOUTS.map((name) => name + '.html'));
    await screenshot(page, 'samples-index');
    for (const name of LAYOUTS) {
      const layout = await open(name + '.html');
      await layout.getByRole('link', { name: 'Back to the dashboard' }).click();
      await layout.waitForURL(dashboard.url);
      assert.match(await layout.title(), /^Zelt - AI-Powered/);
      await layout.close();
    }
    await page.close();
  });

  test('one bank: fifteen multiple choice, three fill-in sentences, two essays', async () => {
    const page = await open('long-scroll.html');
    const kinds = await bankShape(page);
    assert.equal(kinds.length, 20);
    assert.equal(kinds.filter((k) => k === 'radio' || k === 'checkbox').length, 15);
    assert.equal(kinds.filter((k) => k === 'blank').length, 3);
    assert.equal(kinds.filter((k) => k === 'essay').length, 2);
    // The box of a fill-in question sits inside its sentence, between two pieces of text.
    const splits = await page.locator('p.sentence').evaluateAll((ps) => ps.map((p) =>
      Array.from(p.childNodes).map((n) => (n.nodeName === 'INPUT' ? 'box' : n.textContent.trim() ? 'text' : ''))
        .filter(Boolean).join(' ')));
    assert.deepEqual(splits, ['text box text box text', 'box text', 'text box text']);
    await page.close();
  });

  test('long scroll: every question on one page answers clicks and typing', async () => {
    const page = await open('long-scroll.html');
    for (let n = 1; n <= 20; n++) await page.getByRole('heading', { name: 'Question ' + n, exact: true }).waitFor();

    await page.getByText('B. Carbon dioxide').click();
    assert.equal(await page.getByRole('radio', { name: 'B. Carbon dioxide' }).isChecked(), true);
    await page.getByText('C. Nitrogen').click();
    assert.equal(await page.getByRole('radio', { name: 'B. Carbon dioxide' }).isChecked(), false);

    const primes = page.locator('#q3');
    for (const name of ['A. 2', 'C. 11', 'E. 17']) await primes.getByRole('checkbox', { name, exact: true }).click();
    assert.deepEqual(await primes.locator('input:checked').evaluateAll((is) => is.map((i) => i.value)), ['A', 'C', 'E']);

    await page.locator('#q6').getByRole('textbox', { name: 'Blank 1' }).click();
    await page.keyboard.type('photosynthesis');
    await page.locator('#q6').getByRole('textbox', { name: 'Blank 2' }).click();
    await page.keyboard.type('chloroplasts');
    assert.equal(await page.locator('#q6-blank1').inputValue(), 'photosynthesis');
    assert.equal(await page.locator('#q6-blank2').inputValue(), 'chloroplasts');

    await page.locator('#q20').getByRole('textbox', { name: 'Your answer' }).click();
    await page.keyboard.type('The Earth is tilted.\nSo the sunlight changes.');
    assert.equal(await page.locator('#q20-essay').inputValue(), 'The Earth is tilted.\nSo the sunlight changes.');
    assert.ok(await page.evaluate(() => window.scrollY) > 0, 'the page scrolled to reach question 20');
    await page.evaluate(() => document.getElementById('q5').scrollIntoView());
    await screenshot(page, 'samples-long-scroll');
    await page.close();
  });

  test('one at a time: Previous, Next and the grid move between single questions', async () => {
    const page = await open('one-at-a-time.html');
    const shown = () => page.locator('section.question:visible h2').allTextContents();
    const prev = page.getByRole('button', { name: 'Previous', exact: true });
    const next = page.getByRole('button', { name: 'Next', exact: true });

    assert.deepEqual(await shown(), ['Question 1 of 20']);
    assert.equal(await prev.isDisabled(), true);
    await page.getByText('B. Carbon dioxide').click();
    await next.click();
    assert.deepEqual(await shown(), ['Question 2 of 20']);
    assert.equal(await page.getByRole('radio', { name: 'B. Carbon dioxide' }).count(), 0, 'only one question exists');
    await prev.click();
    assert.equal(await page.getByRole('radio', { name: 'B. Carbon dioxide' }).isChecked(), true, 'answers survive paging');

    await page.getByRole('button', { name: '7', exact: true }).click();
    assert.deepEqual(await shown(), ['Question 7 of 20']);
    const flag = page.getByRole('button', { name: 'Flag for review' });
    await flag.click();
    assert.equal(await flag.getAttribute('aria-pressed'), 'true');
    await next.click();
    assert.equal(await flag.getAttribute('aria-pressed'), 'false', 'the flag belongs to its question');

    await page.getByRole('button', { name: '20', exact: true }).click();
    assert.deepEqual(await shown(), ['Question 20 of 20']);
    assert.equal(await next.isDisabled(), true);
    await page.getByRole('textbox', { name: 'Your answer' }).click();
    await page.keyboard.type('Because the axis is tilted.');
    assert.equal(await page.locator('#q20-essay').inputValue(), 'Because the axis is tilted.');

    await page.getByRole('button', { name: '6', exact: true }).click();
    await page.getByRole('textbox', { name: 'Blank 1' }).click();
    await page.keyboard.type('photosynthesis');
    await screenshot(page, 'samples-one-at-a-time');
    await page.close();
  });

  test('sidebar: the pane scrolls by itself while the window stays put', async () => {
    const page = await open('sidebar.html');
    const pane = page.locator('.pane');
    const box = await pane.boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.wheel(0, 1200);
    await page.waitForFunction(() => document.querySelector('.pane').scrollTop > 0);
    assert.equal(await page.evaluate(() => window.scrollY), 0);

    const side = page.getByRole('navigation', { name: 'Question list' });
    await side.getByRole('link', { name: 'Question 15', exact: true }).click();
    await page.waitForFunction(() => {
      const top = document.getElementById('q15').getBoundingClientRect().top;
      const paneTop = document.querySelector('.pane').getBoundingClientRect().top;
      return Math.abs(top - paneTop) < 40;
    });
    assert.equal(await page.evaluate(() => window.scrollY), 0);
    await page.locator('#q15').getByRole('textbox').click();
    await page.keyboard.type('Evaporation, condensation, precipitation.');
    assert.equal(await page.locator('#q15-essay').inputValue(), 'Evaporation, condensation, precipitation.');

    await side.getByRole('link', { name: 'Question 1', exact: true }).click();
    await page.getByText('A. Oxygen').click();
    assert.equal(await page.getByRole('radio', { name: 'A. Oxygen' }).isChecked(), true);
    await screenshot(page, 'samples-sidebar');
    await page.close();
  });

  test('tabs: only the chosen section is on the page', async () => {
    const page = await open('tabs.html');
    const tabs = page.getByRole('tab');
    assert.deepEqual(await tabs.allTextContents(), ['Section 1', 'Section 2', 'Section 3', 'Section 4']);
    const selected = () => tabs.evaluateAll((ts) => ts.map((t) => t.getAttribute('aria-selected')));
    assert.deepEqual(await selected(), ['true', 'false', 'false', 'false']);
    assert.equal(await page.getByRole('heading', { name: 'Question 6', exact: true }).count(), 0);

    await page.getByRole('tab', { name: 'Section 2' }).click();
    assert.deepEqual(await selected(), ['false', 'true', 'false', 'false']);
    assert.equal(await page.getByRole('heading', { name: 'Question 1', exact: true }).count(), 0);
    await page.getByRole('heading', { name: 'Question 6', exact: true }).waitFor();
    await page.locator('#q6-blank1').click();
    await page.keyboard.type('photosynthesis');

    await page.getByRole('tab', { name: 'Section 3' }).click();
    await page.getByRole('tab', { name: 'Section 2' }).click();
    assert.equal(await page.locator('#q6-blank1').inputValue(), 'photosynthesis', 'a hidden tab keeps its answers');

    await page.getByRole('tab', { name: 'Section 4' }).click();
    await page.getByText('B. It always shows the same face to the Earth').click();
    assert.equal(await page.getByRole('radio', { name: 'B. It always shows the same face to the Earth' }).isChecked(), true);
    await page.evaluate(() => window.scrollTo(0, 0));
    await screenshot(page, 'samples-tabs');
    await page.close();
  });

  test('accordion: a question shows its text only once opened', async () => {
    const page = await open('accordion.html');
    const toggles = page.getByRole('button', { name: /^Question \d+$/ });
    assert.equal(await toggles.count(), 20);
    assert.deepEqual([...new Set(await toggles.evaluateAll((ts) => ts.map((t) => t.getAttribute('aria-expanded'))))],
      ['false']);
    assert.equal(await page.getByRole('radio', { name: 'A. Oxygen' }).count(), 0);

    const first = page.getByRole('button', { name: 'Question 1', exact: true });
    await first.click();
    assert.equal(await first.getAttribute('aria-expanded'), 'true');
    await page.getByText('A. Oxygen').click();
    assert.equal(await page.getByRole('radio', { name: 'A. Oxygen' }).isChecked(), true);

    const twelve = page.getByRole('button', { name: 'Question 12', exact: true });
    await twelve.click();
    await page.getByRole('textbox', { name: 'Blank 1' }).click();
    await page.keyboard.type('Paris');
    assert.equal(await page.locator('#q12-blank1').inputValue(), 'Paris');

    await first.click();
    assert.equal(await first.getAttribute('aria-expanded'), 'false');
    assert.equal(await page.getByRole('radio', { name: 'A. Oxygen' }).count(), 0);
    await first.click();
    assert.equal(await page.getByRole('radio', { name: 'A. Oxygen' }).isChecked(), true, 'closing keeps the answer');
    await screenshot(page, 'samples-accordion');
    await page.close();
  });

  test('load more: questions arrive in batches by the button and by scrolling', async () => {
    const page = await open('load-more.html');
    const count = () => page.locator('section.question').count();
    assert.equal(await count(), 5);
    await page.getByRole('button', { name: 'Load more questions' }).click();
    await page.waitForFunction(() => document.querySelectorAll('section.question').length === 10);

    // Reaching the end of the page brings the next batch without a click.
    await page.waitForFunction(() => {
      window.scrollTo(0, document.body.scrollHeight);
      return document.querySelectorAll('section.question').length === 20;
    }, null, { polling: 200 });
    await page.getByText('All 20 questions are shown.').waitFor();
    assert.equal(await page.getByRole('button', { name: 'Load more questions' }).count(), 0);
    assert.deepEqual(await bankShape(page), await bankShape(await open('long-scroll.html')));

    await page.locator('#q18-blank1').click();
    await page.keyboard.type('100');
    assert.equal(await page.locator('#q18-blank1').inputValue(), '100');
    await page.evaluate(() => document.getElementById('q16').scrollIntoView());
    await screenshot(page, 'samples-load-more');
    await page.close();
  });

  test('the practice pages reach for no other host and raise no script errors', () => {
    assert.deepEqual(browser.foreign(dashboard.url), []);
    assert.deepEqual(browser.errors, []);
  });
});
