#!/usr/bin/python3
"""Headless Chromium through Selenium, for the hub page's test and for scripts/run.

Usage: scripts/chromium.py URL OUTPUT.png AT
       scripts/chromium.py --check

Opens URL in headless Chromium, 680 x 560 pixels, and saves a screenshot of the page as OUTPUT.png at
the time AT (seconds since the epoch, as `date +%s.%N` prints them), two seconds after the page
loaded at the earliest, so that its figures are filled in. Exit status 0 when the screenshot was
saved. With --check, says in one line what keeps Chromium from being driven here, if anything,
and exits with 1 then.
"""
import os
import socket
import sys
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service


def drivingproblem():
    """What keeps Selenium from driving Chromium here, as one line, or "" when nothing does.
    Selenium reaches the driver at localhost: where that name does not resolve (a minimal root
    without /etc/hosts) it would wait half a minute for the driver and then fail."""
    try:
        socket.getaddrinfo("localhost", None)
    except socket.gaierror:
        return ("localhost does not resolve here, and Selenium reaches Chromium's driver there: "
                "add the line \"127.0.0.1 localhost\" to /etc/hosts.")
    return ""


def startchromium(width, height, anycertificate=False):
    """A headless Chromium (Debian's, with its driver) showing pages width x height CSS pixels
    large, one device pixel each; with `anycertificate`, taking any TLS certificate (a test's own,
    self-signed). Raises RuntimeError with drivingproblem()'s line when there is one."""
    problem = drivingproblem()
    if problem:
        raise RuntimeError(problem)
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    # The window also holds the browser's own bars, which headless mode keeps; the page's own
    # size is set below.
    options.add_argument("--headless=new")
    options.add_argument(f"--window-size={width},{height + 200}")
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium's sandbox refuses to run as root
    if anycertificate:
        options.add_argument("--ignore-certificate-errors")
    browser = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    browser.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
        "width": width, "height": height, "deviceScaleFactor": 1, "mobile": False})
    return browser


def main():
    if sys.argv[1:] == ["--check"]:
        problem = drivingproblem()
        if problem:
            sys.exit(problem)
        return
    if len(sys.argv) != 4:
        sys.exit("usage: scripts/chromium.py URL OUTPUT.png AT\n       scripts/chromium.py --check")
    url, output, at = sys.argv[1], sys.argv[2], float(sys.argv[3])
    try:
        browser = startchromium(680, 560)
    except RuntimeError as problem:
        sys.exit(str(problem))
    try:
        browser.get(url)
        time.sleep(max(at - time.time(), 2))
        if not browser.save_screenshot(output):
            sys.exit(f"Chromium saved no screenshot of {url}.")
    finally:
        browser.quit()


if __name__ == "__main__":
    main()
