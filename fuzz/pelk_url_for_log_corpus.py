#!/usr/bin/env python3
"""Writes the seed corpus of pelk_url_for_log_fuzzer: one file per URL, the
whole URL as a log line would get it."""
import os

URLS = [
    "pelk://host/chan",
    "pelk://u:secret@host:5000/chan?kbps=1000",
    "pelk://u:se/cret@host/chan",
    "pelk://u:se@cret@host/chan",
    "pelk://host/chan@x",
    "PELK://u:secret@host/c",
    "u:secret@host/chan",
    "u:secret@host/c?x=a://b",
    "u:secret@h://host/c",
    "user:secret@example.com://live@x",
    "a@://@",
    "u:secret://x@host/c",
    "pelk://",
    "@",
]

here = os.path.dirname(os.path.abspath(__file__))
out = os.path.join(here, "corpus", "pelk_url_for_log_fuzzer")
os.makedirs(out, exist_ok=True)
for i, url in enumerate(URLS):
    with open(os.path.join(out, "url_%02d" % i), "wb") as f:
        f.write(url.encode())
