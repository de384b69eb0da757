"""Texts that would become markup if a page printed them unescaped: the tests send them as URL
arguments, form fields and stored values, and check that the parsed page shows them as text."""

INJECTIONS = [
    "<script>alert(1)</script>",
    '"><img src=x onerror=alert(2)>',
    "' onmouseover='alert(3)",
    "</p><svg onload=alert(4)>",
    "\u00e9\u00e8 & <b>bold</b>",
]
