// The SDK's own server (McpServer on the stateful StreamableHTTPServerTransport over node's
// http module) offering the same generate_ulid tool: the benchmark's reference point.
//
//   node reference_server.mjs     prints the bound port on one line, then serves until killed

import { createServer } from 'node:http';
import { randomBytes, randomUUID } from 'node:crypto';
import { McpServer } from '@modelcontextprotocol/sdk/server/mcp.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';

const CROCKFORD = '0123456789ABCDEFGHJKMNPQRSTVWXYZ';

function ulid() {
    let time = Date.now();
    let head = '';
    for (let i = 0; i < 10; ++i) {
        head = CROCKFORD[time % 32] + head;
        time = Math.floor(time / 32);
    }
    const random = randomBytes(16);
    let tail = '';
    for (let i = 0; i < 16; ++i) tail += CROCKFORD[random[i] % 32];
    return head + tail;
}

function newServer() {
    const server = new McpServer({ name: 'reference', version: '1.0.0' });
    server.registerTool(
        'generate_ulid',
        { description: 'Generate a fresh ULID.', annotations: { readOnlyHint: true } },
        async () => ({ content: [{ type: 'text', text: JSON.stringify({ ulid: ulid() }) }] }),
    );
    return server;
}

const transports = new Map();

const http = createServer(async (req, res) => {
    const id = req.headers['mcp-session-id'];
    let transport = id ? transports.get(id) : undefined;
    if (!transport) {
        if (id || req.method !== 'POST') {
            res.writeHead(id ? 404 : 400).end();
            return;
        }
        transport = new StreamableHTTPServerTransport({
            sessionIdGenerator: () => randomUUID(),
            onsessioninitialized: (sessionId) => transports.set(sessionId, transport),
        });
        transport.onclose = () => transport.sessionId && transports.delete(transport.sessionId);
        await newServer().connect(transport);
    }
    await transport.handleRequest(req, res);
});

http.listen(0, '127.0.0.1', () => process.stdout.write(`${http.address().port}\n`));
