// Runs the real korvane-sim on a free loopback port as the directory's web origin (flags, the
// countries and game modes) for page tests and figures.
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createInterface } from 'node:readline';

const here = dirname(fileURLToPath(import.meta.url));

export function simPath() {
    return process.env.KV_SIM || join(here, '..', '..', '..', 'build', 'default', 'tools', 'sim', 'korvane-sim');
}

export function simAvailable() {
    return existsSync(simPath());
}

export async function startSim(args = []) {
    const child = spawn(simPath(), ['--port', '0', '--delta-interval-ms', '0', ...args], { stdio: ['ignore', 'pipe', 'inherit'] });
    const lines = createInterface({ input: child.stdout });
    const ready = await new Promise((resolve, reject) => {
        child.once('error', reject);
        child.once('exit', (code) => reject(new Error(`korvane-sim ended early (${code})`)));
        lines.once('line', resolve);
    });
    const match = /listening on (127\.\d+\.\d+\.\d+):(\d+)/.exec(ready);
    if (!match) {
        child.kill('SIGTERM');
        throw new Error(`korvane-sim said: ${ready}`);
    }
    const origin = `http://${match[1]}:${match[2]}`;
    return {
        origin,
        async json(path) {
            const res = await fetch(origin + path);
            if (!res.ok) throw new Error(`${path}: ${res.status}`);
            return res.json();
        },
        async control(path) {
            await this.json(path);
        },
        close() {
            return new Promise((resolve) => {
                if (child.exitCode !== null) return resolve();
                child.once('exit', resolve);
                child.kill('SIGTERM');
            });
        },
        stop() {
            return this.close();
        },
    };
}
