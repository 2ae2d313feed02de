// Loads a trace page written by the component in headless Chromium and checks what a user sees:
// no script errors, every button hides its category's rows and relabels itself and a second
// click restores both, markup in a traced value stays text, non-ASCII text reads as written.
// A large page (100,000 rows) is loaded and one category toggled, and the times are printed.
//   node check_trace_page.js <trace.htm> <screenshot.png> [<large trace.htm>]
const puppeteer = require('puppeteer-core');
const { pathToFileURL } = require('url');

const [tracePath, screenshotPath, largePath] = process.argv.slice(2);
const labels = ['Error', 'Error Info', 'Special', 'Special Info', 'In', 'Out',
                'Invoke', 'Invoke Done', 'Value', 'Value Info', 'Misc', 'Misc Info'];
const classes = ['ERROR', 'ERRORINFO', 'SPECIAL', 'SPECIALINFO', 'IN', 'OUT',
                 'INVOKE', 'INVOKEDONE', 'VALUE', 'VALUEINFO', 'MISC', 'MISCINFO'];
const markup = "<img src=x onerror=\"document.title='injected'\">";
const nonAscii = 'W\u00E4rme \u6C34 \u20AC';

let failures = 0;
function check(label, actual, expected) {
    if (actual === expected) return;
    failures++;
    console.log(`FAIL ${label}: got ${JSON.stringify(actual)}, expected ${JSON.stringify(expected)}`);
}

(async () => {
    const browser = await puppeteer.launch({
        executablePath: '/usr/bin/chromium',
        headless: true,
        args: ['--no-sandbox', '--headless', '--disable-gpu', '--no-first-run',
               '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    });
    try {
        const page = await browser.newPage();
        page.setDefaultTimeout(0);
        const errors = [];
        page.on('pageerror', e => errors.push(`page error: ${e.message}`));
        page.on('console', m => { if (m.type() === 'error') errors.push(`console: ${m.text()}`); });
        await page.setViewport({ width: 1100, height: 900 });
        await page.goto(pathToFileURL(tracePath).href, { waitUntil: 'load' });

        // What a row category shows: the number of rows and how many are displayed.
        const rowState = cssClass => page.evaluate(c => {
            const rows = [...document.querySelectorAll(`tr.${c}`)];
            return { rows: rows.length, shown: rows.filter(r => getComputedStyle(r).display !== 'none').length };
        }, cssClass);
        const label = n => page.$eval(`#btn${n}`, b => b.innerText.trim());
        const buttonShown = n => page.$eval(`#btn${n}`, b => getComputedStyle(b).display !== 'none');

        for (const c of ['ERROR', 'IN', 'OUT', 'INVOKE', 'VALUE'])
            check(`the session wrote ${c} rows`, (await rowState(c)).rows > 0, true);

        for (let n = 0; n < labels.length; ++n) {
            const before = await rowState(classes[n]);
            check(`${classes[n]} rows shown at first`, before.shown, before.rows);
            check(`button ${n} label at first`, await label(n), `Hide ${labels[n]}`);
            await page.click(`#btn${n}`);
            check(`${classes[n]} rows hidden`, (await rowState(classes[n])).shown, 0);
            check(`button ${n} relabelled`, await label(n), `Show ${labels[n]}`);
            check(`button ${n} still shown`, await buttonShown(n), true);
            await page.click(`#btn${n}`);
            check(`${classes[n]} rows restored`, (await rowState(classes[n])).shown, before.rows);
            check(`button ${n} label restored`, await label(n), `Hide ${labels[n]}`);
        }

        const text = await page.evaluate(() => document.body.innerText);
        check('markup shows as text', text.includes(markup), true);
        check('no element made of the markup', await page.evaluate(() => document.querySelectorAll('body img').length), 0);
        check('the markup ran nothing', await page.title(), 'VantorOPCAutomation- TRACE');
        check('non-ASCII item ID shows as written', text.includes(nonAscii), true);
        check('non-ASCII group name shows as written', text.includes('Gr\u00FC\u00DFe'), true);

        // The screenshot shows the In rows hidden and their button relabelled.
        await page.click('#btn4');
        await page.screenshot({ path: screenshotPath, fullPage: true });
        check('script errors', errors.join('; '), '');

        if (largePath) {
            // Each step ends with a layout of the whole page, so the times include rendering.
            const seconds = start => ((Date.now() - start) / 1000).toFixed(2);
            let start = Date.now();
            await page.goto(pathToFileURL(largePath).href, { waitUntil: 'load', timeout: 0 });
            await page.evaluate(() => document.body.offsetHeight);
            const load = seconds(start);
            check('rows of the large page', await page.evaluate(() => document.querySelectorAll('tr[class]').length - 1), 100000);
            const toggle = () => page.evaluate(() => { document.getElementById('btn4').click(); return document.body.offsetHeight; });
            start = Date.now();
            await toggle();
            const hide = seconds(start);
            check('large page: In rows hidden', (await rowState('IN')).shown, 0);
            start = Date.now();
            await toggle();
            const show = seconds(start);
            const inRows = await rowState('IN');
            check('large page: In rows restored', inRows.shown, inRows.rows);
            check('large page: script errors', errors.join('; '), '');
            console.log(`100,000-row page: loaded in ${load} s, ${inRows.rows} In rows hidden in ${hide} s, shown again in ${show} s`);
        }
    } finally {
        await browser.close();
    }
    console.log(failures ? `${failures} checks failed` : 'trace page checks passed');
    process.exit(failures ? 1 : 0);
})().catch(e => { console.log(`FAIL ${e.stack || e}`); process.exit(1); });
