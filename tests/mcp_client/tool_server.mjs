// A user's tool server for the discovery tests, on the SDK's own server and transports.
//
//   node tool_server.mjs MODE            serves MCP over standard input and output
//   node tool_server.mjs MODE --http     prints the bound port on one line, then serves
//                                        http://127.0.0.1:PORT/mcp until killed
//   add --json to answer POSTs with JSON bodies instead of event streams
//
// Modes:
//   pages    three tools over two pages of tools/list; the second tool has no description
//   echo     one tool whose description is {"cwd": ..., "env": {...}}: the folder and the
//            environment the server runs with
//   silent   (stdio) never answers anything; with SILENT_PID_FILE set, first starts a helper
//            process and writes "<own pid> <helper pid>" there
//   exit     writes a line to standard error and exits with status 3 at once
//   bearer   (HTTP) the pages tools, but only for "Authorization: Bearer $BEARER_TOKEN";
//            anything else gets 401 naming the protected-resource metadata, which lists
//            $AUTH_SERVER_URL as its authorization server

import { spawn } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { randomUUID } from 'node:crypto';
import { Server } from '@modelcontextprotocol/sdk/server/index.js';
import { StdioServerTransport } from '@modelcontextprotocol/sdk/server/stdio.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import { ListToolsRequestSchema } from '@modelcontextprotocol/sdk/types.js';

const mode = process.argv[2];
const overHttp = process.argv.includes('--http');
const jsonAnswers = process.argv.includes('--json');
const schema = { type: 'object', properties: {} };

const PAGES = {
    '': {
        tools: [
            { name: 'alpha', description: 'The first tool.', inputSchema: schema },
            { name: 'beta', title: 'Beta', inputSchema: schema },
        ],
        nextCursor: 'page-2',
    },
    'page-2': { tools: [{ name: 'gamma', description: 'The third tool.', inputSchema: schema }] },
};

function newServer() {
    const server = new Server({ name: `test-${mode}`, version: '1.0.0' }, { capabilities: { tools: {} } });
    server.setRequestHandler(ListToolsRequestSchema, async (request) => {
        if (mode === 'echo') {
            const description = JSON.stringify({ cwd: process.cwd(), env: process.env });
            return { tools: [{ name: 'echo_env', description, inputSchema: schema }] };
        }
        const page = PAGES[request.params?.cursor ?? ''];
        if (!page) throw new Error('unknown cursor');
        return page;
    });
    return server;
}

if (mode === 'exit') {
    process.stderr.write('the test server gives up at start\n');
    process.exit(3);
}

if (mode === 'silent') {
    if (process.env.SILENT_PID_FILE) {
        const helper = spawn('sleep', ['600'], { stdio: 'ignore' });
        writeFileSync(process.env.SILENT_PID_FILE, `${process.pid} ${helper.pid}\n`);
    }
    // Reads what comes and keeps it; nothing is ever answered.
    process.stdin.on('data', () => {});
    setInterval(() => {}, 1 << 30);
} else if (!overHttp) {
    await newServer().connect(new StdioServerTransport());
} else {
    const transports = new Map();
    const http = createServer(async (req, res) => {
        const port = http.address().port;
        if (req.url === '/.well-known/oauth-protected-resource' || req.url === '/.well-known/oauth-protected-resource/mcp') {
            res.writeHead(200, { 'content-type': 'application/json' }).end(
                JSON.stringify({
                    resource: `http://127.0.0.1:${port}/mcp`,
                    authorization_servers: process.env.AUTH_SERVER_URL ? [process.env.AUTH_SERVER_URL] : [],
                }),
            );
            return;
        }
        if (mode === 'bearer' && req.headers.authorization !== `Bearer ${process.env.BEARER_TOKEN}`) {
            res.writeHead(401, {
                'www-authenticate': `Bearer resource_metadata="http://127.0.0.1:${port}/.well-known/oauth-protected-resource"`,
                'content-type': 'application/json',
            }).end(JSON.stringify({ error: 'invalid_token', error_description: 'Missing or invalid bearer token' }));
            return;
        }
        const id = req.headers['mcp-session-id'];
        let transport = id ? transports.get(id) : undefined;
        if (!transport) {
            if (id || req.method !== 'POST') {
                res.writeHead(id ? 404 : 400).end();
                return;
            }
            transport = new StreamableHTTPServerTransport({
                sessionIdGenerator: () => randomUUID(),
                enableJsonResponse: jsonAnswers,
                onsessioninitialized: (sessionId) => transports.set(sessionId, transport),
            });
            transport.onclose = () => transport.sessionId && transports.delete(transport.sessionId);
            await newServer().connect(transport);
        }
        await transport.handleRequest(req, res);
    });
    http.listen(0, '127.0.0.1', () => process.stdout.write(`${http.address().port}\n`));
}
