// The MCP test's client: the official TypeScript SDK's Client over its stdio transport, running
// `tamsel mcp` as its server, as an agent's host does. Driven by tests/cli/tst_mcp.cpp:
//
//   node client.mjs TAMSEL SCENARIO [MODE]
//
// record  initialize, tools/list (every schema compiled by Ajv in strict mode), list_sources,
//         start_recording, three clicks made with xdotool, recording_status, stop_recording,
//         get_recording (waiting until it is finished) with the clicks in its events document;
//         unknown tools and wrong argument types answered as protocol errors while serving goes on.
//         MODE is the mode start_recording must report (application or standalone).
// leave   start_recording, then the client goes away (stdin closed, as the SDK closes).
// idle    initialize and tools/list, then the client goes away.
//
// Prints one JSON report on stdout; a failed check ends it with status 1 and the reason on stderr.

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { McpError, ErrorCode } from "@modelcontextprotocol/sdk/types.js";
import Ajv from "ajv";
import { execFileSync } from "node:child_process";

const [tamsel, scenario, mode] = process.argv.slice(2);
const toolNames = ["list_sources", "start_recording", "stop_recording", "recording_status", "list_pending",
                   "upload_pending", "get_recording"];

function check(condition, what) {
    if (!condition)
        throw new Error(`check failed: ${what}`);
}

async function call(client, name, args = {}) {
    const result = await client.callTool({ name, arguments: args });
    check(!result.isError, `${name} succeeds: ${JSON.stringify(result.content)}`);
    return result.structuredContent;
}

// The JSON-RPC error code a call is refused with, or none when it is not refused.
async function refusal(client, name, args) {
    try {
        await client.callTool({ name, arguments: args });
    } catch (error) {
        if (error instanceof McpError)
            return error.code;
        throw error;
    }
    return undefined;
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function main() {
    const transport = new StdioClientTransport({ command: tamsel, args: ["mcp"], env: process.env, stderr: "inherit" });
    const client = new Client({ name: "tamsel-test", version: "1.0.0" });
    await client.connect(transport);
    const report = { server: client.getServerVersion() };

    const { tools } = await client.listTools();
    check(JSON.stringify(tools.map((t) => t.name).sort()) === JSON.stringify([...toolNames].sort()), "the seven tools");
    const ajv = new Ajv({ strict: true });
    for (const tool of tools) {
        check(tool.inputSchema.type === "object", `${tool.name}: an object schema`);
        ajv.compile(tool.inputSchema); // throws on a schema that is not valid
        ajv.compile(tool.outputSchema);
        check(tool.description && tool.description.length > 10, `${tool.name} is described`);
    }
    report.tools = tools.length;

    if (scenario === "idle") {
        await client.close();
        return report;
    }

    const started = await call(client, "start_recording", { microphone: false, systemAudio: false });
    report.started = started;
    if (scenario === "leave") {
        await sleep(2000);
        await client.close();
        return report;
    }
    check(started.mode === mode, `recorded in ${mode} mode, not ${started.mode}`);
    check(started.link.endsWith(started.id), "the link names the recording");

    const sources = await call(client, "list_sources");
    check(sources.displays.length >= 1, "a display is listed");
    const screen = sources.displays.find((d) => d.primary) ?? sources.displays[0];

    // Three clicks, well apart, while it records.
    await sleep(1500);
    const clicks = [[200, 150], [640, 360], [1000, 600]];
    for (const [x, y] of clicks) {
        execFileSync("xdotool", ["mousemove", "--sync", String(x), String(y)]);
        execFileSync("xdotool", ["click", "1"]);
        await sleep(400);
    }
    await sleep(1000);

    const status = await call(client, "recording_status");
    check(status.state === "recording" && status.id === started.id, `recording_status: ${JSON.stringify(status)}`);

    const stopped = await call(client, "stop_recording");
    check(stopped.id === started.id && stopped.link === started.link, "stop_recording answers the same recording");
    check(stopped.duration > 2, `a duration of ${stopped.duration} s`);
    report.stopped = stopped;

    const recording = await call(client, "get_recording", { id: started.id, wait: true });
    check(recording.recording.state === "finished", `finished on the service: ${recording.recording.state}`);
    check(Array.isArray(recording.events), "an events document");
    const logged = recording.events.filter((e) => e.type === "click");
    check(logged.length === clicks.length, `${clicks.length} clicks logged, not ${logged.length}`);
    clicks.forEach(([x, y], i) => {
        const fx = (x - screen.x) / screen.width, fy = (y - screen.y) / screen.height;
        check(Math.abs(logged[i].x - fx) < 0.01 && Math.abs(logged[i].y - fy) < 0.01,
              `click ${i} at ${logged[i].x}, ${logged[i].y} where ${fx}, ${fy} was clicked`);
        check(i === 0 || logged[i].t > logged[i - 1].t, "clicks in their order");
    });
    check(recording.cursor && Array.isArray(recording.cursor.points), "a cursor document");
    report.clicks = logged;

    // Protocol errors, and the server goes on.
    check(await refusal(client, "no_such_tool", {}) === ErrorCode.InvalidParams, "an unknown tool is invalid params");
    check(await refusal(client, "get_recording", { id: 42 }) === ErrorCode.InvalidParams, "a wrong type is invalid params");
    check(await refusal(client, "start_recording", { fps: 60 }) === ErrorCode.InvalidParams, "an unknown argument");
    const failed = await client.callTool({ name: "stop_recording", arguments: {} });
    check(failed.isError === true, "stop_recording without a recording is a tool error");
    const again = await client.listTools();
    check(again.tools.length === toolNames.length, "still serving");

    await client.close();
    return report;
}

main().then(
    (report) => {
        process.stdout.write(JSON.stringify(report) + "\n");
        process.exit(0);
    },
    (error) => {
        process.stderr.write(`client: ${error.stack ?? error}\n`);
        process.exit(1);
    });
