// For node test scripts, what tests/support/needs.h is for GoogleTest: a test
// whose real component is missing skips (exit 77, which ctest counts as a
// skip), and under CI fails naming what scripts/setup installs.

export const SKIPPED = 77;

// CI is set to anything but "0", "no", "off" or "false".
export function underCI() {
  const v = (process.env.CI ?? '').trim().toLowerCase();
  return v !== '' && !['0', 'no', 'off', 'false'].includes(v);
}

// Ends the script when missing (why what is not here) is not empty.
export function need(what, missing) {
  if (!missing) return;
  const text = `needs ${what} (scripts/setup installs it): ${missing}`;
  if (underCI()) {
    console.error(text);
    process.exit(1);
  }
  console.log(text);
  process.exit(SKIPPED);
}
