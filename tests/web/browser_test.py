#!/usr/bin/env python3
"""The web view in a real browser: Debian's chromium, headless, driven by
selenium through chromium-driver, against tesmora --http on the example plant.

The page opens, a value of the plant changes on screen, the filter narrows
the table, the plot draws points, a write without the token is refused with a
visible message and one with it changes the tag, a tag a block reads offers
no write, the device view shows the simulated PLC, the page logs no error of its own, and the event stream comes back
by itself after tesmora restarts. Writes a screenshot of the page.

    browser_test.py --bin BUILD/bin --source SOURCE --platform DIR --screenshot FILE.png
"""
import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.common.exceptions import StaleElementReferenceException
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

TOKEN = "browser-test-token"


def start_tesmora(args, app, listen):
    env = dict(os.environ, TESMORA_HTTP_TOKEN=TOKEN, FLUSER="tester")
    for k in ("FLAPP", "FLPATH", "FLDOMAIN", "FLNAME", "TESMORA_HTTP_TOKEN_FILE", "TESMORA_KERNEL_REFUSE"):
        env.pop(k, None)
    # Its console takes commands on the standard input; what it prints goes
    # to a file, which nobody has to keep reading.
    out = tempfile.NamedTemporaryFile(mode="w+", prefix="tesmora-out-", dir=os.path.dirname(app), delete=False)
    p = subprocess.Popen([os.path.join(args.bin, "tesmora"), "--app", app, "--platform", args.platform,
                          "--http", listen, "--http-writes"],
                         stdin=subprocess.PIPE, stdout=out, stderr=subprocess.STDOUT, env=env, text=True)
    deadline = time.time() + 30
    while time.time() < deadline and p.poll() is None:
        with open(out.name) as f:
            m = re.search(r"web view on (http://\S+)", f.read())
        if m:
            return p, m.group(1)
        time.sleep(0.05)
    p.kill()
    with open(out.name) as f:
        raise RuntimeError("tesmora did not print its URL: " + f.read())


def console(p, line):
    p.stdin.write(line + "\n")
    p.stdin.flush()


def stop(p):
    p.send_signal(signal.SIGTERM)
    try:
        p.wait(20)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()


def api(url, path):
    with urllib.request.urlopen(url + path.lstrip("/"), timeout=5) as r:
        return json.load(r)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--source", required=True)
    ap.add_argument("--platform", required=True)
    ap.add_argument("--screenshot", required=True)
    args = ap.parse_args()

    tmp = tempfile.mkdtemp(prefix="tesmora-browser-")
    app = os.path.join(tmp, "plant")
    subprocess.run([os.path.join(args.bin, "tesmora-ct"), "build",
                    os.path.join(args.source, "examples/plant/plant.toml"), "--out", app],
                   check=True, stdout=subprocess.DEVNULL)
    proc, url = start_tesmora(args, app, "127.0.0.1:0")
    port = url.rstrip("/").rsplit(":", 1)[1]

    opts = webdriver.ChromeOptions()
    opts.binary_location = "/usr/bin/chromium"
    for a in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
              "--window-size=1400,1000", "--user-data-dir=" + os.path.join(tmp, "profile")):
        opts.add_argument(a)
    opts.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=opts)
    failures = []

    def check(ok, what):
        print(("ok      " if ok else "FAILED  ") + what, flush=True)
        if not ok:
            failures.append(what)

    def value_of(name):
        rows = driver.find_elements(By.CSS_SELECTOR, 'tr[data-name="%s"] td.value' % name)
        return rows[0].text if rows else None

    def wait(cond, seconds):
        # The blocks' rows are made anew every second: an element found just
        # before that is looked for again.
        try:
            WebDriverWait(driver, seconds, poll_frequency=0.05,
                          ignored_exceptions=(StaleElementReferenceException, ValueError, IndexError)
                          ).until(lambda d: cond())
            return True
        except Exception:
            return False

    try:
        driver.get(url)
        check(wait(lambda: value_of("P1_COUNTER") not in (None, ""), 10), "the page shows the tags")
        first = value_of("P1_COUNTER")
        t0 = time.time()
        changed = wait(lambda: value_of("P1_COUNTER") != first, 2)
        check(changed, "P1_COUNTER changes on screen within 2 s (%.2f s)" % (time.time() - t0))
        check(wait(lambda: driver.find_element(By.ID, "live").text == "live", 5), "the event stream is live")

        # The blocks with their status meaning and counts.
        check(wait(lambda: "ok" in driver.find_element(By.CSS_SELECTOR, 'tr[data-name="BLK_IN"] td.status').text, 5),
              "BLK_IN shows status 0 ok")
        check(wait(lambda: int(driver.find_element(By.CSS_SELECTOR, 'tr[data-name="BLK_IN"] td.reads')
                               .text.split()[0]) > 0, 5), "BLK_IN counts its reads")

        # The device view: the plant's simulated PLC, reached, serving its blocks.
        def device_cell(name, cls):
            return driver.find_element(By.CSS_SELECTOR, 'table#devices tr[data-name="%s"] td.%s' % (name, cls)).text
        check(wait(lambda: device_cell("PLC1", "conn") == "up", 5), "the device view shows PLC1 up")
        check(wait(lambda: "BLK_IN" in device_cell("PLC1", "blocks") and
                   int(device_cell("PLC1", "exchanges")) > 0, 5), "PLC1 serves BLK_IN and counts its exchanges")

        # A write is offered only where it would be taken: not on what a block reads.
        def write_controls(name):
            return len(driver.find_elements(By.CSS_SELECTOR, 'tr[data-name="%s"] input.write' % name))
        check(write_controls("P1_COUNTER") == 0 and write_controls("P1_STATUS") == 0,
              "no write control on a tag a block reads or on a block's status tag")
        check(write_controls("P1_SETPOINT") == 1, "a write control on a set point")

        # Nothing the page asked for by itself failed (the icon among them).
        errors = [e["message"] for e in driver.get_log("browser") if e.get("level") == "SEVERE"]
        check(not errors, "the page logs no errors: " + "; ".join(errors))

        # The plot.
        for name in ("P1_COUNTER", "P1_LEVEL"):
            driver.find_element(By.CSS_SELECTOR, 'tr[data-name="%s"] input.plot' % name).click()
        check(wait(lambda: int(driver.find_element(By.ID, "plot").get_attribute("data-points")) >= 3, 6),
              "the plot draws points")

        # The filter.
        all_rows = len([r for r in driver.find_elements(By.CSS_SELECTOR, "#tags tbody tr") if r.is_displayed()])
        f = driver.find_element(By.ID, "filter")
        f.send_keys("P1_S*")
        shown = [r.get_attribute("data-name") for r in driver.find_elements(By.CSS_SELECTOR, "#tags tbody tr")
                 if r.is_displayed()]
        check(0 < len(shown) < all_rows and all(n.startswith("P1_S") for n in shown),
              "the filter narrows the table (%d of %d: %s)" % (len(shown), all_rows, ", ".join(shown)))

        # A write without the token is refused, visibly; with it the tag changes.
        row = 'tr[data-name="P1_SETPOINT"] '
        box = driver.find_element(By.CSS_SELECTOR, row + "input.write")
        box.send_keys("432")
        driver.find_element(By.CSS_SELECTOR, row + "button.write").click()
        msg = driver.find_element(By.ID, "message")
        check(wait(lambda: msg.is_displayed() and "refused (401)" in msg.text, 5),
              "a write without the token shows: " + msg.text)
        check(api(url, "/api/tags/P1_SETPOINT")["value"] != 432, "the refused write changed nothing")
        driver.find_element(By.ID, "token").send_keys(TOKEN)
        driver.find_element(By.CSS_SELECTOR, row + "button.write").click()
        check(wait(lambda: value_of("P1_SETPOINT") == "432", 5), "a write with the token changes the tag on screen")
        check(api(url, "/api/tags/P1_SETPOINT")["value"] == 432, "the kernel holds the written value")
        f.clear()
        f.send_keys("P1_*")

        time.sleep(1.5)
        os.makedirs(os.path.dirname(os.path.abspath(args.screenshot)), exist_ok=True)
        driver.save_screenshot(args.screenshot)
        print("screenshot " + args.screenshot, flush=True)

        # A block's failed reads mark its values, kept as they were: bad
        # with the partner's status, stale for no answer within the bound;
        # the next good read clears the mark.
        def quality_of(name):
            cells = driver.find_elements(By.CSS_SELECTOR, 'tr[data-name="%s"] td.value' % name)
            return (cells[0].get_attribute("data-quality"), cells[0].text) if cells else (None, None)
        for status, quality in (("221", "bad"), ("470", "stale")):
            console(proc, "fail BLK_IN %s 3" % status)
            check(wait(lambda: quality_of("P1_COUNTER")[0] == quality and
                       ("(%s)" % quality) in quality_of("P1_COUNTER")[1], 10),
                  "a failed read of BLK_IN (%s) shows P1_COUNTER %s: %s" % (status, quality, quality_of("P1_COUNTER")))
            cell = driver.find_element(By.CSS_SELECTOR, 'tr[data-name="P1_COUNTER"] td.value')
            check(status in (cell.get_attribute("title") or "") and "q-" + quality in cell.get_attribute("class"),
                  "the %s value is marked and says its status (%s)" % (quality, cell.get_attribute("title")))
            check(wait(lambda: quality_of("P1_COUNTER")[0] == "good", 15),
                  "P1_COUNTER is good again after the failed reads: %s" % (quality_of("P1_COUNTER"),))

        # tesmora restarts on the same port: the stream comes back by itself.
        stop(proc)
        check(wait(lambda: driver.find_element(By.ID, "live").text == "reconnecting", 10),
              "the page notices that tesmora is gone")
        proc, url = start_tesmora(args, app, "127.0.0.1:" + port)
        check(wait(lambda: driver.find_element(By.ID, "live").text == "live", 15), "the event stream comes back")
        before = value_of("P1_COUNTER")
        check(wait(lambda: value_of("P1_COUNTER") != before, 5), "values change again after the restart")
    finally:
        driver.quit()
        stop(proc)
        shutil.rmtree(tmp, ignore_errors=True)
    if failures:
        print("%d check(s) failed" % len(failures))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
