#!/usr/bin/env python3
"""An evaluator of the mail-rule expression language of its own, run over rule_expr_cases.tsv.

It follows the language's rules (the one-pass parser with its pass and stop sets, the evaluator's
typing of text and number results) with nothing taken from the program's code, and checks that it
reaches the value each row of the table states. mime_rule_expr_test.cpp checks the program's
engine against the same rows, so the two implementations agree through the table.

Only rule variables are modelled (the table uses no message variables). Exit 0 when every row
holds, 1 otherwise.
"""

import os
import re
import sys

KINDS = ("Undef comma String Number Variable RegExp OpenParen CloseParen Expr Func PlusEQ MinusEQ MulEQ "
         "DivEQ ModEQ OR AND BitOR BitXOR BitAND EQ NE ciEQ ciNE GT GE LT LE Plus Minus Mul Div Modulus NOT "
         "Incr Decr PreIncr PreDecr PostIncr PostDecr Assign StmtSep").split()
K = {name: i for i, name in enumerate(KINDS)}
UNSET, TEXT, NUMBER = 0, 2, 3
STOP_CHARS = set('\t "!$%&\'()*+,-/;<=>@|')


class ParseFail(Exception):
    pass


class EvalFail(Exception):
    pass


def script_integer(word):
    s = word.lstrip(" \t\r\n\v\f")
    neg = False
    if s[:1] in ("+", "-"):
        neg = s[0] == "-"
        s = s[1:]
        if not s:
            return None if neg else 0
    if not s:
        return None
    if s[:2] in ("0x", "0X"):
        if neg or len(s) == 2 or any(c not in "0123456789abcdefABCDEF" for c in s[2:]):
            return None
        return int(s[2:], 16)
    if s[0] == "0" and len(s) > 1 and all(c in "01234567" for c in s):
        return None if neg else int(s, 8)
    if not s.isdigit():
        return None
    return -int(s) if neg else int(s)


def leading_integer(text):
    m = re.match(r"[ \t\r\n\v\f]*([+-]?)(0[0-7]*|[1-9][0-9]*)?", text)
    digits = m.group(2) or "0"
    v = int(digits, 8) if digits.startswith("0") else int(digits)
    return -v if m.group(1) == "-" else v


def decimal32(text):
    m = re.match(r"[ \t]*([+-]?)([0-9]*)", text or "")
    v = int(m.group(2) or "0") & 0xFFFFFFFF
    if m.group(1) == "-":
        v = (-v) & 0xFFFFFFFF
    return v - (1 << 32) if v >= 1 << 31 else v


def wrap64(v):
    v &= (1 << 64) - 1
    return v - (1 << 64) if v >= 1 << 63 else v


class Node:
    def __init__(self):
        self.kind = K["Undef"]
        self.text = None  # the text object, or None
        self.number = 0
        self.temp = ""
        self.open = False
        self.left = self.right = self.parent = None
        self.rtype = UNSET
        self.result = 0  # a number, or ("text", str) for a text result
        self.done = False

    def reset(self):  # the kind stays
        self.text = None
        self.number = 0
        self.temp = ""
        self.open = False

    def text_form(self):
        k = self.kind
        if k == K["Number"] or (k == K["Func"] and self.rtype == NUMBER):
            return str(self.number)
        if self.rtype == TEXT or k in (K["String"], K["Variable"], K["Func"]) or k > 35:
            return self.temp if self.temp else (self.text or "")
        if k == K["RegExp"]:
            p = self.text or ""
            return p if p.startswith("/") else "/" + p + "/"
        return ""

    def numeric_form(self):
        if self.kind == K["Number"] or (self.kind == K["Func"] and self.rtype == NUMBER):
            return self.number
        if self.kind == K["String"]:
            return leading_integer(self.text_form())
        return 0


def closing_quote(s, start, end, q):
    count, first, i = 0, None, start
    while i < end and s[i] != "\0":
        if s[i] == "\\":
            i += 2
            continue
        if s[i] == q:
            first = i if first is None else first
            count += 1
        i += 1
    if count == 0:
        return None
    if count <= 2 and end > start and s[end - 1] == q:
        return end - 1
    return first


OPERATORS = [("!=~", "ciNE"), ("!~", "ciNE"), ("!=", "NE"), ("!", "NOT"), ("==~", "ciEQ"), ("=~", "ciEQ"),
             ("==", "EQ"), ("=", "Assign"), ("<=", "LE"), ("<", "LT"), (">=", "GE"), (">", "GT"), ("||", "OR"),
             ("|", "BitOR"), ("&&", "AND"), ("&", "BitAND"), ("^", "BitXOR"), ("+=", "PlusEQ"), ("++", "Incr"),
             ("+", "Plus"), ("-=", "MinusEQ"), ("--", "Decr"), ("-", "Minus"), ("*=", "MulEQ"), ("*", "Mul"),
             ("/=", "DivEQ"), ("/", "Div"), ("%=", "ModEQ"), ("%", "Modulus"), ("(", "OpenParen"),
             (")", "CloseParen"), (",", "comma")]
WORDS = {"NOT": "NOT", "AND": "AND", "OR": "OR", "GT": "GT", "LT": "LT", "GE": "GE", "LE": "LE"}


def next_token(s, pos, end, tok, cur, condition):
    while pos < end and s[pos] != "\0" and s[pos] in " \t\r\n\v\f":
        pos += 1
    if pos >= end or s[pos] == "\0":
        return pos
    c = s[pos]
    nxt = s[pos + 1] if pos + 1 < end else ""
    if c == "-" and nxt.isdigit():
        minus = cur is not None and (cur.kind in (K["comma"], K["Number"], K["Variable"], K["CloseParen"], K["Expr"],
                                                  K["PostIncr"], K["PostDecr"]) or
                                     (cur.kind == K["Func"] and not cur.open))
        if minus:
            tok.kind = K["Minus"]
            return pos + 1
        tok.kind = K["String"]
    else:
        for text, kind in OPERATORS:
            if s.startswith(text, pos) and pos + len(text) <= end:
                tok.kind = K[kind]
                return pos + len(text)
        if c == "$":
            if nxt == "{" or nxt == "#" or nxt.isalpha():
                tok.kind = K["Variable"]
        elif c == "@":
            if nxt.isalpha():
                tok.kind = K["Func"]
        elif c in "\"'`":
            search_end = end
            if cur is not None and cur.kind == K["Func"] and end > pos + 1 and s[end - 1] == ")":
                search_end = end - 1
            start = pos + 1
            close = closing_quote(s, start, search_end, c) if start <= search_end else None
            lit_end = close if close is not None else max(search_end, start)
            lit = s[start:lit_end]
            if len(lit) >= 2 and lit[1] == "/" and lit[-1] == "/" and c != "`":
                tok.kind, tok.text = K["RegExp"], lit[1:-1]
            else:
                tok.kind, tok.text = K["String"], lit
            words(tok, condition)
            return close + 1 if close is not None else lit_end
        else:
            tok.kind = K["String"]
    q = pos + 1
    while q < end and s[q] != "\0" and s[q] not in STOP_CHARS:
        q += 1
    tok.text = s[pos:q]
    v = script_integer(tok.text)
    if v is not None:
        tok.kind, tok.text, tok.number = K["Number"], None, v
    words(tok, condition)
    return q


def words(tok, condition):
    if tok.kind == K["String"] and tok.text is not None and tok.text.upper() in WORDS:
        kind = WORDS[tok.text.upper()]
        if kind == "AND" and not condition:
            kind = "StmtSep"
        tok.kind, tok.text = K[kind], None


def rng(a, b):
    return set(range(K[a], K[b] + 1))


LEAFISH = {K["String"], K["Number"], K["Variable"], K["Expr"], K["Func"]}
ASSIGN_PASS, ASSIGN_STOP = {K["Variable"]}, {K["StmtSep"]}
LOGIC_PASS = LEAFISH | {K["OR"], K["AND"], K["NOT"], K["Assign"], K["StmtSep"]} | rng("EQ", "LE")
LOGIC_STOP = {K["OpenParen"]}
CMP_PASS = LEAFISH | rng("PreIncr", "PostDecr")
CMP_STOP = {K["OpenParen"], K["OR"], K["AND"], K["BitOR"], K["BitXOR"], K["BitAND"], K["NOT"], K["StmtSep"]}
STMT_PASS = LEAFISH | rng("PlusEQ", "AND") | rng("EQ", "LE") | {K["NOT"], K["Assign"]}
STMT_STOP = {K["OpenParen"], K["StmtSep"]}
ARITH_STOP = ({K["OpenParen"], K["EQ"], K["NE"], K["Plus"], K["Minus"], K["Mul"], K["Div"], K["Assign"]} |
              rng("PlusEQ", "AND") | rng("GT", "LE"))
RANK = {"OpenParen": 3, "PlusEQ": 4, "MinusEQ": 4, "MulEQ": 5, "DivEQ": 5, "ModEQ": 5, "Assign": 5, "OR": 6,
        "AND": 7, "BitOR": 8, "BitXOR": 9, "BitAND": 10, "EQ": 11, "NE": 11, "GT": 12, "GE": 12, "LT": 12,
        "LE": 12, "Plus": 13, "Minus": 13, "Mul": 14, "Div": 14, "Modulus": 14}


def rank(kind):
    return RANK.get(KINDS[kind], 0)


def depth(n):
    return 0 if n is None else 1 + max(depth(n.left), depth(n.right))


def build(text, condition):
    s = text
    b, e = 0, len(s)
    while b < e and s[b] in " \t":
        b += 1
    while e > b and s[e - 1] in " \t":
        e -= 1
    if b == e:
        return None
    st = {"root": None, "cur": None}
    spare = None
    glue = False
    pos = b

    def insert_below(S, n):
        if S is None:
            n.left = st["root"]
            if n.left:
                n.left.parent = n
            n.parent = None
            st["root"] = n
        else:
            n.left = S.right
            if n.left:
                n.left.parent = n
            S.right = n
            n.parent = S
        st["cur"] = n

    def climb(pass_set, stop_set):
        n = st["cur"]
        while n is not None:
            if n.kind in stop_set:
                return n
            if n.kind not in pass_set:
                raise ParseFail("invalid token")
            n = n.parent
        return None

    def append_arg(f, n):
        last = f
        while last.left:
            last = last.left
        last.left, n.parent = n, last

    while pos < e and s[pos] != "\0":
        if spare is None:
            spare = Node()
        n = spare
        cur = st["cur"]
        nxt = next_token(s, pos, e, n, cur, condition)
        k = n.kind
        if k in (K["String"], K["Variable"], K["Number"]):
            if nxt >= e or s[nxt] == "\0" or s[nxt] not in " \t\r\n\v\f":
                glue = True
        pos = nxt
        if k == K["Undef"]:
            if pos < e and s[pos] != "\0":
                raise ParseFail("unknown token")
            break
        consumed = True
        if cur is None:
            if k in (K["String"], K["Variable"], K["Number"], K["OpenParen"], K["Func"], K["NOT"]):
                st["root"] = st["cur"] = n
            elif k in (K["Incr"], K["Decr"]):
                n.kind = K["PreIncr"] if k == K["Incr"] else K["PreDecr"]
                st["root"] = st["cur"] = n
            else:
                raise ParseFail("start")
        else:
            ck = cur.kind
            if k == K["comma"]:
                if ck != K["Func"]:
                    raise ParseFail("comma")
                consumed = False
            elif k in (K["String"], K["Variable"], K["Number"]):
                if ck in (K["String"], K["Variable"]):
                    if not glue and cur.text_form():
                        cur.text = (cur.text if cur.text is not None else cur.text_form()) + " "
                    else:
                        glue = False
                    cur.text = (cur.text if cur.text is not None else cur.text_form()) + n.text_form()
                    consumed = False
                elif ck == K["OpenParen"] or K["PlusEQ"] <= ck <= K["Decr"] or ck in (K["Assign"], K["StmtSep"]):
                    cur.right, n.parent = n, cur
                    st["cur"] = n
                elif ck == K["Func"]:
                    append_arg(cur, n)
                elif k != K["Number"] and ck in (K["PreIncr"], K["PreDecr"]):
                    cur.text = n.text_form()
                    consumed = False
                else:
                    raise ParseFail("invalid token")
            elif k == K["RegExp"]:
                if ck != K["Func"]:
                    raise ParseFail("regexp")
                append_arg(cur, n)
            elif k == K["OpenParen"]:
                if ck == K["Func"] and not cur.open:
                    cur.open = True
                    consumed = False
                elif (ck == K["OpenParen"] or K["PlusEQ"] <= ck <= K["AND"] or K["EQ"] <= ck <= K["NOT"] or
                      ck in (K["Assign"], K["StmtSep"])):
                    insert_below(cur, n)
                else:
                    raise ParseFail("invalid token")
            elif k == K["CloseParen"]:
                consumed = False
                if ck == K["Func"] and cur.open:
                    cur.open = False
                else:
                    m = cur
                    while m is not None and m.kind != K["OpenParen"] and not (m.kind == K["Func"] and m.open):
                        m = m.parent
                    if m is None:
                        raise ParseFail("unmatched )")
                    if m.kind == K["OpenParen"]:
                        m.kind = K["Expr"]
                    else:
                        m.open = False
                    st["cur"] = m
            elif k == K["Func"]:
                if not (ck == K["OpenParen"] or K["MulEQ"] <= ck <= K["NOT"] or ck == K["Assign"]):
                    raise ParseFail("invalid token")
                cur.right, n.parent = n, cur
                st["cur"] = n
            elif K["PlusEQ"] <= k <= K["ModEQ"] or k == K["Assign"]:
                insert_below(climb(ASSIGN_PASS, ASSIGN_STOP), n)
            elif k in (K["OR"], K["AND"]):
                insert_below(climb(LOGIC_PASS, LOGIC_STOP), n)
            elif K["EQ"] <= k <= K["LE"]:
                insert_below(climb(CMP_PASS, CMP_STOP), n)
            elif k == K["StmtSep"]:
                insert_below(climb(STMT_PASS, STMT_STOP), n)
            elif k == K["NOT"]:
                if not (ck in (K["OpenParen"], K["OR"], K["AND"], K["Assign"], K["StmtSep"]) or
                        K["EQ"] <= ck <= K["LE"]):
                    raise ParseFail("invalid token")
                insert_below(cur, n)
            elif k in (K["Incr"], K["Decr"]):
                if ck == K["Variable"]:
                    cur.kind = K["PostIncr"] if k == K["Incr"] else K["PostDecr"]
                    consumed = False
                else:
                    n.kind = K["PreIncr"] if k == K["Incr"] else K["PreDecr"]
                    insert_below(cur, n)
            elif k in (K["BitOR"], K["BitXOR"], K["BitAND"], K["Plus"], K["Minus"], K["Mul"], K["Div"],
                       K["Modulus"]):
                if not (ck in (K["Number"], K["Variable"], K["Func"], K["Expr"]) or ck > 35):
                    raise ParseFail("arith operand")
                S = climb(LEAFISH, ARITH_STOP)
                if S is None:
                    insert_below(None, n)
                elif rank(k) > rank(S.kind):
                    insert_below(S, n)
                else:
                    p = S.parent
                    n.parent = p
                    if p is not None:
                        if p.left is S:
                            p.left = n
                        else:
                            p.right = n
                    n.left, S.parent = S, n
                    if S is st["root"]:
                        st["root"] = n
                    st["cur"] = n
            else:
                raise ParseFail("kind")
        if consumed:
            spare = None
        else:
            spare.reset()
    if st["root"] is not None and depth(st["root"]) > 200:
        raise ParseFail("too deep")
    return st["root"]


class Evaluator:
    def __init__(self, variables):
        self.vars = variables

    def get(self, name):
        n = name[1:] if name.startswith("$") else name
        if n.startswith("{"):
            n = n[1:].split("}", 1)[0]
        return self.vars.get(n)

    def set(self, name, value):
        n = name[1:] if name.startswith("$") else name
        if n.startswith("{"):
            n = n[1:].split("}", 1)[0]
        self.vars[n] = value

    def expand(self, text):
        out, i = [], 0
        while i < len(text):
            c = text[i]
            if c == "\\":
                if i + 1 < len(text):
                    out.append(text[i + 1])
                i += 2
                continue
            if c == "$":
                j = i + 1
                if j < len(text) and text[j] == "{":
                    j += 1
                if j < len(text) and (text[j] == "#" or text[j].isalpha()):
                    k = j + 1
                    while k < len(text) and (text[k].isalnum() or text[k] in "_."):
                        k += 1
                    name = text[j:k][:64]
                    if k < len(text) and text[k] == "}":
                        k += 1
                    out.append(self.get(name) or "")
                    i = k
                    continue
            out.append(c)
            i += 1
        return "".join(out)

    def num(self, n):
        return 0 if n.rtype == TEXT else n.result

    def set_num(self, n, v):
        n.result, n.rtype = v, NUMBER

    def set_text(self, n, t):
        n.result, n.rtype = ("text", t), TEXT

    def truth(self, n):
        return n.result != 0

    def eval(self, n):
        if n.done:
            return
        k = KINDS[n.kind]
        if k == "String":
            n.temp = self.expand(n.text or "")
            self.set_text(n, n.temp)
        elif k == "Number":
            self.set_num(n, n.number)
        elif k == "Variable":
            v = self.get(n.text or "")
            if v is None:
                n.result = 0
            else:
                v = self.expand(v)
                i = script_integer(v)
                if i is not None:
                    self.set_num(n, i)
                else:
                    self.set_text(n, v)
        elif k == "Expr":
            if n.right is not None:
                self.eval(n.right)
                n.result = n.right.result
            else:
                n.result = 1
        elif k == "Func":
            if n.open:
                raise EvalFail("open call")
            args = []
            a = n.left
            while a is not None:
                args.append(a)
                a = a.left
            name = (n.text or "")[1:].lower()
            for i, a in enumerate(args):
                if name == "split" and i == 0:
                    a.done = True
                    continue
                self.eval(a)
            self.function(n, name, args)
        elif k == "NOT":
            if n.right is None:
                self.set_num(n, 0)
            else:
                self.eval(n.right)
                self.set_num(n, 1 if n.right.result == 0 else 0)
        elif k in ("PreIncr", "PreDecr", "PostIncr", "PostDecr"):
            name = n.text_form()
            v = script_integer(self.expand(name))
            if v is None:
                n.result = 0
            else:
                new = v + 1 if "Incr" in k else v - 1
                self.set(name, str(new))
                res = new if k.startswith("Pre") else v
                n.kind, n.text, n.temp, n.number = K["Number"], None, "", res
                self.set_num(n, res)
        elif k in ("Assign", "PlusEQ", "MinusEQ", "MulEQ", "DivEQ", "ModEQ"):
            self.assign(n, k)
        elif k in ("OR", "AND", "BitOR", "BitXOR", "BitAND", "EQ", "NE", "ciEQ", "ciNE", "GT", "GE", "LT", "LE",
                   "Plus", "Minus", "Mul", "Div", "Modulus", "StmtSep"):
            self.binary(n, k)
        else:
            raise EvalFail(k)
        n.done = True

    def side_text(self, n):
        if n.kind == K["Variable"]:
            return self.expand(n.text or "")
        return n.text_form()

    def binary(self, n, k):
        left, right = n.left, n.right
        if left is None or right is None:
            raise EvalFail("operand")
        self.eval(left)
        if k == "OR" and left.result != 0:
            return self.set_num(n, 1)
        if k == "AND" and left.result == 0:
            return self.set_num(n, 0)
        self.eval(right)
        if k in ("OR", "AND"):
            return self.set_num(n, 1 if right.result != 0 else 0)
        if k == "StmtSep":
            n.result = 1 if (left.result != 0 or right.result != 0) else 0
            return
        a, b = self.num(left), self.num(right)
        if k == "BitOR":
            return self.set_num(n, a | b)
        if k == "BitXOR":
            return self.set_num(n, a ^ b)
        if k == "BitAND":
            return self.set_num(n, a & b)
        if k in ("EQ", "NE", "ciEQ", "ciNE"):
            want = k in ("EQ", "ciEQ")
            if k.startswith("ci") or left.rtype == TEXT or right.rtype == TEXT:
                x, y = self.side_text(left), self.side_text(right)
                same = x.lower() == y.lower() if k.startswith("ci") else x == y
                return self.set_num(n, 1 if same == want else 0)
            vals = []
            for side in (left, right):
                if side.kind == K["Variable"]:
                    side.result = decimal32(self.expand(side.text or ""))
                vals.append(self.num(side))
            return self.set_num(n, 1 if (vals[0] == vals[1]) == want else 0)
        if k in ("GT", "GE", "LT", "LE"):
            if left.kind == K["String"]:
                x, y = left.text_form().encode(), right.text_form().encode()
                c = (x > y) - (x < y)
            else:
                if right.kind == K["String"]:
                    rv = right.numeric_form()
                elif right.kind == K["Variable"]:
                    v = self.get(right.text or "")
                    if v is not None and right.rtype == TEXT:
                        rv = ord(right.result[1][0]) if right.result[1] else 0
                    else:
                        rv = decimal32(v) if v is not None else 0
                else:
                    rv = self.num(right)
                c = (a > rv) - (a < rv)
            res = {"GT": c > 0, "GE": c >= 0, "LT": c < 0, "LE": c <= 0}[k]
            return self.set_num(n, 1 if res else 0)
        if k == "Plus":
            if left.kind == K["String"] or right.kind == K["String"]:
                def part(side):
                    if side.kind == K["Variable"]:
                        return self.get(side.text or "") or ""
                    return side.text_form()
                return self.set_text(n, part(left) + part(right))
            n.result = wrap64(a + b)
            n.rtype = NUMBER if left.rtype == TEXT else left.rtype
            return
        if k == "Minus":
            return self.set_num(n, wrap64(a - b))
        if k == "Mul":
            return self.set_num(n, wrap64(a * b))
        if b == 0:
            return self.set_num(n, 0)
        q = abs(a) // abs(b) * (1 if (a < 0) == (b < 0) else -1)
        return self.set_num(n, q if k == "Div" else a - q * b)

    def assign(self, n, k):
        left, right = n.left, n.right
        if left is None or right is None:
            raise EvalFail("operand")
        lname = left.text or ""
        if k == "Assign":
            self.eval(right)
            if right.kind == K["Variable"]:
                value = self.get(right.text or "")
            elif right.rtype == NUMBER:
                value = str(decimal32(str(right.result & 0xFFFFFFFF)) if right.result & 0x80000000 == 0
                            else (right.result & 0xFFFFFFFF) - (1 << 32))
            else:
                value = right.text_form()
            self.set(lname, value)
            n.result = right.result
            n.rtype = right.rtype if right.rtype != UNSET else right.kind
            return
        self.eval(left)
        self.eval(right)
        if k == "PlusEQ" and left.kind == K["Variable"] and (
                left.rtype == TEXT or (left.rtype == UNSET and (right.kind == K["String"] or right.rtype == TEXT))):
            current = self.get(lname) or ""
            extra = (self.get(right.text or "") or "") if right.kind == K["Variable"] else right.text_form()
            self.set_text(n, current + extra)
            self.set(lname, current + extra)
            return
        if left.kind in (K["Number"], K["Variable"]) or left.rtype == NUMBER:
            if right.kind in (K["Variable"], K["String"]):
                v = self.get(right.text or "")
                amount = decimal32(v) if v is not None else 0
            else:
                amount = self.num(right)
            a = self.num(left)
            if k == "PlusEQ":
                res = a + amount
            elif k == "MinusEQ":
                res = a - amount
            elif k == "MulEQ":
                res = a * amount
            elif amount == 0:
                res = 0
            else:
                q = abs(a) // abs(amount) * (1 if (a < 0) == (amount < 0) else -1)
                res = q if k == "DivEQ" else a - q * amount
            res = wrap64(res)
            left.result = res
            self.set_num(n, res)
            if left.kind == K["Variable"]:
                low = res & 0xFFFFFFFF
                self.set(lname, str(low - (1 << 32) if low & 0x80000000 else low))
            return
        self.set_num(n, 0)

    def value(self, a):
        return self.expand(a.text or "") if a.kind == K["Variable"] else a.text_form()

    def function(self, f, name, args):
        def text_result(t):
            f.text, f.temp = t, ""
            self.set_text(f, t)

        def num_result(v):
            f.number = v
            self.set_num(f, v)

        kinds = [KINDS[a.kind] for a in args]
        if name == "split":
            if len(args) < 2 or kinds[0] not in ("Variable", "String") or kinds[1] not in ("String", "Number"):
                raise EvalFail(name)
            v = self.value(args[0])
            if not v:
                return text_result("")
            sep = (chr(args[1].result) if args[1].result else "") if kinds[1] == "Number" else args[1].text_form()
            at = v.find(sep) if sep else -1
            head, rest = (v, "") if at < 0 else (v[:at], v[at + len(sep):])
            if kinds[0] == "Variable":
                self.set(args[0].text, rest)
            return text_result(head)
        if name == "substr":
            if len(args) < 2 or kinds[0] not in ("String", "Variable", "RegExp") or kinds[1] != "Number":
                raise EvalFail(name)
            if len(args) > 2 and kinds[2] != "Number":
                raise EvalFail(name)
            v = self.value(args[0])
            if not v:
                return text_result("")
            off = args[1].result
            if off < 0 or off > len(v):
                raise EvalFail("offset")
            count = args[2].result if len(args) > 2 else -1
            if count < 0 or off + count > len(v):
                count = len(v) - off
            return text_result(v[off:off + count])
        if name == "length":
            if not args or any(k not in ("String", "Variable", "Number", "RegExp") for k in kinds):
                raise EvalFail(name)
            vals = [self.value(a) for a in args]
            return num_result(sum(len(x) for x in vals) + len(vals) - 1)
        if name == "indexof":
            if len(args) < 2 or kinds[0] not in ("String", "RegExp", "Variable"):
                raise EvalFail(name)
            v = self.value(args[0])
            if kinds[1] == "Number":
                ch = chr(args[1].result) if args[1].result else ""
                return num_result(v.find(ch) if v and ch else -1)
            needle = self.value(args[1])
            if not needle:
                raise EvalFail("empty needle")
            return num_result(v.find(needle) if v else -1)
        if name in ("upper", "lower"):
            if not args or kinds[0] not in ("String", "Variable", "Number", "RegExp"):
                raise EvalFail(name)
            v = self.value(args[0])[:4095]
            return text_result(v.upper() if name == "upper" else v.lower())
        f.result = 0


def run_case(mode, setup, expr, expect, after):
    variables = {}
    if setup != "-":
        for a in setup.split(";"):
            k, v = a.split("=", 1)
            variables[k] = v
    try:
        root = build(expr, mode == "c")
    except ParseFail:
        root = None
    if expect == "PARSE-FAIL":
        return root is None, "parsed" if root is not None else ""
    if root is None:
        return False, "no tree"
    ev = Evaluator(variables)
    try:
        ev.eval(root)
    except EvalFail:
        return expect == "EVAL-FAIL", "evaluation failed"
    if expect == "EVAL-FAIL":
        return False, "evaluated"
    is_number = root.rtype == NUMBER or (root.rtype == UNSET and root.kind == K["Number"])
    kind, want = expect[0], expect[2:]
    if kind == "N":
        ok = is_number and root.result == int(want)
    elif kind == "V":
        ok = not is_number and root.result == int(want)
    else:
        ok = not is_number and root.rtype == TEXT and root.result == ("text", want)
    got = root.result
    if ok and after != "-":
        for a in after.split(";"):
            k, v = a.split("=", 1)
            if variables.get(k) != v:
                return False, "variable %s is %r" % (k, variables.get(k))
    return ok, "got %r (number: %s)" % (got, is_number)


def main():
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "rule_expr_cases.tsv")
    failures = rows = 0
    with open(path, encoding="utf-8") as f:
        for lineno, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            fields = line.split("\t")
            if len(fields) != 5:
                print("line %d: %d fields" % (lineno, len(fields)))
                failures += 1
                continue
            rows += 1
            ok, detail = run_case(*fields)
            if not ok:
                failures += 1
                print("line %d: %s -> want %s, %s" % (lineno, fields[2], fields[3], detail))
    print("%d rows, %d failures" % (rows, failures))
    return 1 if failures or rows < 90 else 0


if __name__ == "__main__":
    sys.exit(main())
