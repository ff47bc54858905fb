'use strict';

// One bank of twenty questions shared by every practice layout. Several open with the same
// words, some carry typographic quotes and one is mostly a formula, so that what the page
// says and what a transcription of it says are rarely the same text.
const BANK = [
  { kind: 'single', text: 'Which gas do plants take in from the air to make their food?',
    choices: ['Oxygen', 'Carbon dioxide', 'Nitrogen', 'Hydrogen'] },
  { kind: 'single', text: 'Which of the following is the largest planet in our solar system?',
    choices: ['Earth', 'Saturn', 'Jupiter', 'Neptune'] },
  { kind: 'multiple', text: 'Which of the following are prime numbers? Select all that apply.',
    choices: ['2', '9', '11', '15', '17'] },
  { kind: 'single', text: 'Which of the following is the longest river in South America?',
    choices: ['Orinoco', 'Amazon', 'Paraná', 'Magdalena'] },
  { kind: 'single', text: 'Who wrote the line “To be, or not to be, that is the question”?',
    choices: ['Christopher Marlowe', 'William Shakespeare', 'Ben Jonson', 'John Milton'] },
  { kind: 'blank', parts: ['Plants make their food by', null, 'in the', null, 'of their leaves.'] },
  { kind: 'single', text: 'What is the chemical symbol for gold?',
    choices: ['Ag', 'Au', 'Gd', 'Go'] },
  { kind: 'single', text: '∫₀² (3x² + 2x) dx = ?',
    choices: ['8', '10', '12', '16'] },
  { kind: 'single', text: 'Which country’s flag shows a red maple leaf?',
    choices: ['Canada', 'Japan', 'Switzerland', 'Austria'] },
  { kind: 'single', text: 'In which year did people first walk on the Moon?',
    choices: ['1965', '1969', '1972', '1975'] },
  { kind: 'multiple', text: 'Which of the following are mammals? Select all that apply.',
    choices: ['Dolphin', 'Shark', 'Bat', 'Penguin', 'Elephant'] },
  { kind: 'blank', parts: [null, 'is the capital city of France.'] },
  { kind: 'single', text: 'The word “photosynthesis” comes from Greek words that mean what?',
    choices: ['“light” and “putting together”', '“leaf” and “water”', '“sun” and “growth”',
      '“green” and “life”'] },
  { kind: 'single', text: 'Which of the following is not a primary colour of light?',
    choices: ['Red', 'Green', 'Blue', 'Yellow'] },
  { kind: 'essay', text: 'Describe the water cycle, naming its main stages and what drives each of them.' },
  { kind: 'single', text: 'What is the value of 7 × 8?',
    choices: ['54', '56', '58', '64'] },
  { kind: 'single', text: 'Which organ pumps blood around the human body?',
    choices: ['Lungs', 'Liver', 'Heart', 'Kidneys'] },
  { kind: 'blank', parts: ['At sea level, water boils at', null, 'degrees Celsius.'] },
  { kind: 'single', text: 'Which of the following statements about the Moon is true?',
    choices: ['It gives off its own light', 'It always shows the same face to the Earth',
      'It has a thick atmosphere', 'It is larger than Mercury'] },
  { kind: 'essay', text: 'Explain why the seasons change during the year. Write at least one paragraph.' },
];

const LETTERS = 'ABCDEFGH';

function make(tag, attrs, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs || {})) {
    if (value === false || value === null || value === undefined) continue;
    if (key === 'class') node.className = value;
    else if (key === 'text') node.textContent = value;
    else if (value === true) node.setAttribute(key, '');
    else node.setAttribute(key, value);
  }
  for (const child of children) node.append(child);
  return node;
}

function choiceList(question, n) {
  const type = question.kind === 'multiple' ? 'checkbox' : 'radio';
  const list = make('div', { class: 'choices' });
  question.choices.forEach((choice, i) => {
    const id = 'q' + n + '-' + LETTERS[i].toLowerCase();
    list.append(make('label', { class: 'choice', for: id },
      make('input', { type, id, name: 'q' + n, value: LETTERS[i] }),
      make('span', { text: LETTERS[i] + '. ' + choice })));
  });
  return list;
}

function blankSentence(question, n) {
  const sentence = make('p', { class: 'prompt sentence' });
  let blank = 0;
  question.parts.forEach((part, i) => {
    if (i > 0) sentence.append(' ');
    if (part === null) {
      blank++;
      sentence.append(make('input', {
        type: 'text', class: 'blank', id: 'q' + n + '-blank' + blank, name: 'q' + n + '-blank' + blank,
        'aria-label': 'Blank ' + blank, autocomplete: 'off', spellcheck: 'false',
      }));
    } else {
      sentence.append(part);
    }
  });
  return sentence;
}

// The body of question n (1-based) below its heading: its text and its answer controls.
function questionBody(n) {
  const question = BANK[n - 1];
  const body = make('div', { class: 'body' });
  if (question.kind === 'blank') {
    body.append(make('p', { class: 'instruction', text: 'Fill in the blank.' }), blankSentence(question, n));
  } else if (question.kind === 'essay') {
    body.append(make('p', { class: 'prompt', text: question.text }),
      make('textarea', { class: 'essay', id: 'q' + n + '-essay', name: 'q' + n, rows: '7',
        'aria-label': 'Your answer', spellcheck: 'false' }));
  } else {
    body.append(make('p', { class: 'prompt', text: question.text }), choiceList(question, n));
  }
  return body;
}

function questionCard(n, heading) {
  return make('section', { class: 'question', id: 'q' + n, 'aria-labelledby': 'q' + n + '-title' },
    make('h2', { id: 'q' + n + '-title', text: heading || 'Question ' + n }),
    questionBody(n));
}

function longScroll(main) {
  BANK.forEach((_, i) => main.append(questionCard(i + 1)));
}

function oneAtATime(main) {
  let current = 1;
  const flagged = new Set();
  const grid = make('nav', { class: 'grid', 'aria-label': 'Questions' });
  const cards = BANK.map((_, i) => questionCard(i + 1, 'Question ' + (i + 1) + ' of ' + BANK.length));
  const prev = make('button', { type: 'button', text: 'Previous' });
  const flag = make('button', { type: 'button', class: 'flag', 'aria-pressed': 'false', text: 'Flag for review' });
  const next = make('button', { type: 'button', class: 'primary', text: 'Next' });

  const cells = BANK.map((_, i) => {
    const cell = make('button', { type: 'button', text: String(i + 1) });
    cell.addEventListener('click', () => show(i + 1));
    grid.append(cell);
    return cell;
  });

  function show(n) {
    current = n;
    cards.forEach((card, i) => { card.hidden = i + 1 !== n; });
    cells.forEach((cell, i) => {
      if (i + 1 === n) cell.setAttribute('aria-current', 'step');
      else cell.removeAttribute('aria-current');
    });
    prev.disabled = n === 1;
    next.disabled = n === BANK.length;
    flag.setAttribute('aria-pressed', String(flagged.has(n)));
    window.scrollTo(0, 0);
  }

  function markAnswered(n) {
    const card = cards[n - 1];
    const answered = Array.from(card.querySelectorAll('input, textarea')).some((input) =>
      input.type === 'radio' || input.type === 'checkbox' ? input.checked : input.value.trim() !== '');
    cells[n - 1].classList.toggle('answered', answered);
  }

  prev.addEventListener('click', () => { if (current > 1) show(current - 1); });
  next.addEventListener('click', () => { if (current < BANK.length) show(current + 1); });
  flag.addEventListener('click', () => {
    if (flagged.has(current)) flagged.delete(current);
    else flagged.add(current);
    cells[current - 1].classList.toggle('flagged', flagged.has(current));
    flag.setAttribute('aria-pressed', String(flagged.has(current)));
  });
  cards.forEach((card, i) => {
    card.addEventListener('input', () => markAnswered(i + 1));
    card.addEventListener('change', () => markAnswered(i + 1));
  });

  main.append(grid, ...cards, make('div', { class: 'pager' }, prev, flag, next));
  show(1);
}

function sidebar(main) {
  document.body.classList.add('fixed');
  const list = make('ul');
  const pane = make('div', { class: 'pane', tabindex: '0', 'aria-label': 'Questions' });
  BANK.forEach((_, i) => {
    const n = i + 1;
    const link = make('a', { href: '#q' + n, text: 'Question ' + n });
    link.addEventListener('click', (event) => {
      event.preventDefault();
      document.getElementById('q' + n).scrollIntoView({ block: 'start' });
    });
    list.append(make('li', {}, link));
    pane.append(questionCard(n));
  });
  main.append(make('nav', { class: 'side', 'aria-label': 'Question list' }, list), pane);
}

function tabs(main) {
  const perTab = 5;
  const tablist = make('div', { class: 'tablist', role: 'tablist', 'aria-label': 'Sections' });
  const buttons = [];
  const panels = [];
  for (let t = 0; t * perTab < BANK.length; t++) {
    const first = t * perTab + 1;
    const last = Math.min(BANK.length, first + perTab - 1);
    const tab = make('button', {
      type: 'button', role: 'tab', id: 'tab' + (t + 1), 'aria-controls': 'panel' + (t + 1),
      text: 'Section ' + (t + 1),
    });
    const panel = make('div', { role: 'tabpanel', id: 'panel' + (t + 1), 'aria-labelledby': 'tab' + (t + 1) },
      make('p', { class: 'instruction', text: 'Questions ' + first + ' to ' + last }));
    for (let n = first; n <= last; n++) panel.append(questionCard(n));
    tab.addEventListener('click', () => select(t));
    buttons.push(tab);
    panels.push(panel);
    tablist.append(tab);
  }

  function select(index) {
    buttons.forEach((tab, i) => {
      tab.setAttribute('aria-selected', String(i === index));
      tab.tabIndex = i === index ? 0 : -1;
    });
    panels.forEach((panel, i) => { panel.hidden = i !== index; });
  }

  main.append(tablist, ...panels);
  select(0);
}

function accordion(main) {
  BANK.forEach((_, i) => {
    const n = i + 1;
    const body = questionBody(n);
    body.id = 'q' + n + '-panel';
    body.hidden = true;
    const toggle = make('button', {
      type: 'button', class: 'toggle', 'aria-expanded': 'false', 'aria-controls': body.id,
      text: 'Question ' + n,
    });
    toggle.addEventListener('click', () => {
      const open = toggle.getAttribute('aria-expanded') !== 'true';
      toggle.setAttribute('aria-expanded', String(open));
      body.hidden = !open;
    });
    main.append(make('section', { class: 'question folded', id: 'q' + n },
      make('h2', {}, toggle), body));
  });
}

function loadMore(main) {
  const batch = 5;
  // Stands in for the round trip of a real test server, so a reader sees the page change late.
  const arrivalMs = 400;
  let shown = 0;
  let loading = false;
  const list = make('div', { class: 'batches' });
  const button = make('button', { type: 'button', class: 'more', text: 'Load more questions' });
  const note = make('p', { class: 'instruction', 'aria-live': 'polite' });
  const footer = make('div', { class: 'more-row' }, button, note);

  function showNext() {
    const end = Math.min(BANK.length, shown + batch);
    for (let n = shown + 1; n <= end; n++) list.append(questionCard(n));
    shown = end;
    if (shown === BANK.length) {
      button.remove();
      observer.disconnect();
      note.textContent = 'All ' + BANK.length + ' questions are shown.';
    } else {
      note.textContent = shown + ' of ' + BANK.length + ' questions shown.';
    }
  }

  function request() {
    if (loading || shown === BANK.length) return;
    loading = true;
    button.disabled = true;
    note.textContent = 'Loading…';
    setTimeout(() => {
      showNext();
      loading = false;
      button.disabled = false;
      // Observing again re-checks the button, so a tall window keeps filling while it shows.
      observer.unobserve(button);
      if (shown < BANK.length) observer.observe(button);
    }, arrivalMs);
  }

  const observer = new IntersectionObserver((entries) => {
    if (entries.some((entry) => entry.isIntersecting)) request();
  });
  button.addEventListener('click', request);
  main.append(list, footer);
  showNext();
  observer.observe(button);
}

const LAYOUTS = {
  'long-scroll': longScroll,
  'one-at-a-time': oneAtATime,
  sidebar,
  tabs,
  accordion,
  'load-more': loadMore,
};

document.addEventListener('DOMContentLoaded', () => {
  const main = document.getElementById('test');
  const layout = LAYOUTS[document.body.dataset.layout];
  if (main && layout) layout(main);
});
