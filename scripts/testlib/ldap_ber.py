"""The BER pieces of the LDAP requests that the script tests and benches send by hand."""


def tlv(tag, body):
    n = len(body)
    if n < 128:
        head = bytes([n])
    elif n < 256:
        head = bytes([0x81, n])
    else:
        head = bytes([0x82, n >> 8, n & 0xFF])
    return bytes([tag]) + head + body


def integer(v):
    return tlv(0x02, v.to_bytes(4, "big").lstrip(b"\x00") or b"\x00") if v < 0x80 else tlv(0x02, v.to_bytes(4, "big"))


def message(mid, op):
    return tlv(0x30, integer(mid) + op)


def simple_bind(mid, name, password):
    return message(mid, tlv(0x60, tlv(0x02, b"\x03") + tlv(0x04, name.encode()) + tlv(0x80, password.encode())))
