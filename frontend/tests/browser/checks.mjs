// The browser checks' tally: each check prints "ok" or "FAILED" with what it checked; `finish` prints
// the count under a name and ends the process, failing when any check failed.
export function checks(name) {
  let passed = 0;
  let failures = 0;
  const check = (ok, what) => {
    console.log(`${ok ? "ok" : "FAILED"}: ${what}`);
    if (ok) passed++;
    else failures++;
  };
  const finish = () => {
    console.log(`${name}: ${passed} passed, ${failures} failed`);
    process.exit(failures ? 1 : 0);
  };
  return { check, finish };
}
