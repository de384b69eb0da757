// imapflow as an application uses it: it lists the folders, searches the INBOX with each kind of
// search imapflow offers and works out from FETCH what each search should find, then idles until
// another session changes a flag. Prints "idling" when it waits, then one JSON document on stdout.
// Usage: node imapflow_clients.js <port> <user> <password> <CA file>
const fs = require('fs');
const { ImapFlow } = require('imapflow');

const utcDay = (d) => Date.UTC(d.getUTCFullYear(), d.getUTCMonth(), d.getUTCDate());

(async () => {
    const client = new ImapFlow({ host: '127.0.0.1', port: Number(process.argv[2]), secure: false,
                                  auth: { user: process.argv[3], pass: process.argv[4] }, logger: false,
                                  // imapflow's default: STARTTLS when offered, the certificate
                                  // checked; here against the seed's authority.
                                  tls: { ca: [fs.readFileSync(process.argv[5])] } });
    await client.connect();
    if (!client.secureConnection) throw new Error('the session was not upgraded with STARTTLS');
    const list = await client.list();
    const paths = list.map((f) => f.path);
    const inboxCount = list.filter((f) => f.path.toUpperCase() === 'INBOX' || f.specialUse === '\\Inbox').length;

    const lock = await client.getMailboxLock('INBOX');
    const all = [];
    for await (const m of client.fetch('1:*', { uid: true, flags: true, size: true, internalDate: true,
                                                envelope: true, headers: ['x-mailer', 'subject'] })) {
        all.push(m);
    }
    const headers = (m) => m.headers.toString();
    const header = (m, name) => {
        const hit = headers(m).match(new RegExp('^' + name + ':\\s*(.*)$', 'im'));
        return hit ? hit[1].trim() : '';
    };
    const uids = (pred) => all.filter(pred).map((m) => m.uid);
    const sizes = all.map((m) => m.size).sort((a, b) => a - b);
    const middle = sizes[Math.floor(sizes.length / 2)];
    const day = all[0].internalDate;
    const sent = all.map((m) => m.envelope.date).sort((a, b) => a - b)[2];
    const mailer = header(all[0], 'x-mailer');
    const kinds = {
        seen: [{ seen: true }, (m) => m.flags.has('\\Seen')],
        unseen: [{ seen: false }, (m) => !m.flags.has('\\Seen')],
        flagged: [{ flagged: true }, (m) => m.flags.has('\\Flagged')],
        answered: [{ answered: true }, (m) => m.flags.has('\\Answered')],
        unanswered: [{ answered: false }, (m) => !m.flags.has('\\Answered')],
        larger: [{ larger: middle }, (m) => m.size > middle],
        smaller: [{ smaller: middle }, (m) => m.size < middle],
        on: [{ on: day }, (m) => utcDay(m.internalDate) === utcDay(day)],
        since: [{ since: day }, (m) => utcDay(m.internalDate) >= utcDay(day)],
        // imapflow asks BEFORE the next day for a time that is not midnight, so that the day
        // itself is found too.
        before: [{ before: day }, (m) => utcDay(m.internalDate) <= utcDay(day)],
        beforeMidnight: [{ before: new Date(utcDay(day)) }, (m) => utcDay(m.internalDate) < utcDay(day)],
        sentSince: [{ sentSince: sent }, (m) => utcDay(m.envelope.date) >= utcDay(sent)],
        sentBefore: [{ sentBefore: sent }, (m) => utcDay(m.envelope.date) <= utcDay(sent)],
        header: [{ header: { 'x-mailer': mailer } }, (m) => header(m, 'x-mailer').includes(mailer)],
        subject: [{ subject: 'Plan' }, (m) => /plan/i.test(m.envelope.subject || '')],
        keyword: [{ keyword: '$NotSet' }, (m) => m.flags.has('$NotSet')],
        uid: [{ uid: `${all[1].uid}:${all[3].uid}` }, (m) => m.uid >= all[1].uid && m.uid <= all[3].uid],
        all: [{ all: true }, () => true],
    };
    const searches = {};
    const expected = {};
    for (const [kind, [query, pred]] of Object.entries(kinds)) {
        searches[kind] = (await client.search(query, { uid: true })) || [];
        expected[kind] = uids(pred);
    }

    // IDLE until another session's STORE arrives as a flags change.
    const changed = new Promise((resolve) => client.on('flags', (ev) => resolve(ev)));
    const idle = client.idle();
    process.stdout.write('idling\n');
    const ev = await Promise.race([changed, new Promise((_, reject) => setTimeout(() => reject(new Error('no flags event')), 60000))]);
    lock.release();
    await client.logout();
    await idle.catch(() => {});
    process.stdout.write(JSON.stringify({ paths, inboxCount, searches, expected, idleSeq: ev.seq,
                                          idleFlags: [...ev.flags] }));
})().catch((e) => {
    process.stderr.write(String(e && e.stack || e) + '\n');
    process.exit(1);
});
