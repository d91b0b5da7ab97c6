// Evaluated in a page (headless Chromium or the real window's WebKit): a
// function listing every control that lies under something else where the
// operator would find it. Each is brought into view as the keyboard's focus
// brings it (the least scrolling from the top of every scrolling box), and
// the element at its centre must be the control or inside it. While a modal
// dialog is open only its controls count: the page behind is inert.
//   (SOURCE)()  ->  ["button.primary \"Save\" at 115,580 lies under section.update-card ...", ...]
(() => {
  const name = (el) =>
    el
      ? `${el.tagName.toLowerCase()}.${[...el.classList].join('.')} "${(el.innerText || el.getAttribute('aria-label') || el.getAttribute('placeholder') || el.value || '').slice(0, 30).replace(/\s+/g, ' ')}"`
      : 'nothing';
  const modal = [...document.querySelectorAll('dialog')].find((d) => d.matches(':modal'));
  const scrollers = [...document.querySelectorAll('*')].filter((el) => el.scrollHeight > el.clientHeight || el.scrollWidth > el.clientWidth);
  const found = [];
  const controls = 'button, input, select, textarea, a[href], [role=button], [role=checkbox], [tabindex]:not([tabindex="-1"])';
  for (const el of document.querySelectorAll(controls)) {
    if (el.getClientRects().length === 0 || getComputedStyle(el).visibility === 'hidden' || el.classList.contains('focus-stop')) continue;
    if (modal && !modal.contains(el)) continue;
    for (const box of scrollers) box.scrollTo(0, 0);
    el.scrollIntoView({ block: 'nearest', inline: 'nearest' });
    const r = el.getBoundingClientRect();
    const x = r.left + r.width / 2;
    const y = r.top + r.height / 2;
    const hit = document.elementFromPoint(x, y);
    if (!hit || !(hit === el || el.contains(hit))) found.push(`${name(el)} at ${Math.round(x)},${Math.round(y)} lies under ${name(hit)}`);
  }
  for (const box of scrollers) box.scrollTo(0, 0);
  return found;
})
