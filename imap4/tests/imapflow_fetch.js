// Reads the selected mailbox with imapflow: for every message its envelope, its body structure as
// imapflow parsed it, its source, and the bytes of every part the structure names. One JSON
// document on stdout. Usage: node imapflow_fetch.js <port>
const { ImapFlow } = require('imapflow');

function leaves(node, out) {
    if (node.childNodes && node.childNodes.length) {
        for (const c of node.childNodes) leaves(c, out);
    } else {
        out.push(node.part || '1');
    }
    return out;
}

(async () => {
    const client = new ImapFlow({ host: '127.0.0.1', port: Number(process.argv[2]), secure: false,
                                  auth: { user: 'demo', pass: 'demo-pass' }, logger: false,
                                  disableAutoIdle: true, doSTARTTLS: false });
    await client.connect();
    await client.mailboxOpen('INBOX', { readOnly: true });
    const messages = [];
    for await (const m of client.fetch('1:*', { uid: true, envelope: true, bodyStructure: true, source: true })) {
        messages.push({ seq: m.seq, uid: m.uid, envelope: m.envelope, bodyStructure: m.bodyStructure,
                        source: m.source.toString('base64'), parts: {} });
    }
    for (const m of messages) {
        for (const part of leaves(m.bodyStructure, [])) {
            const one = await client.fetchOne(String(m.seq), { bodyParts: [part] });
            const bytes = one.bodyParts.get(part) || Buffer.alloc(0);
            m.parts[part] = bytes.toString('base64');
        }
    }
    await client.logout();
    process.stdout.write(JSON.stringify(messages));
})().catch((e) => {
    process.stderr.write(String(e && e.stack || e) + '\n');
    process.exit(1);
});
