// Starts the real korvane-sim on a free loopback port for page tests that need the directory's
// images and answers, and stops it afterwards.
import { spawn } from 'node:child_process';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));

export function simPath() {
    return process.env.KV_SIM || join(here, '..', '..', '..', 'build', 'default', 'tools', 'sim', 'korvane-sim');
}

export async function startSim(args = []) {
    const child = spawn(simPath(), ['--port', '0', ...args], { stdio: ['ignore', 'pipe', 'inherit'] });
    const origin = await new Promise((resolve, reject) => {
        let out = '';
        const timer = setTimeout(() => reject(new Error('korvane-sim did not start')), 20000);
        child.on('error', reject);
        child.on('exit', (code) => reject(new Error(`korvane-sim exited with ${code}`)));
        child.stdout.on('data', (chunk) => {
            out += chunk;
            const m = /listening on (127\.[0-9.]+:[0-9]+)/.exec(out);
            if (m) {
                clearTimeout(timer);
                resolve(`http://${m[1]}`);
            }
        });
    });
    child.removeAllListeners('exit');
    return {
        origin,
        async json(path) {
            const res = await fetch(origin + path);
            if (!res.ok) throw new Error(`${path}: ${res.status}`);
            return res.json();
        },
        stop: () =>
            new Promise((resolve) => {
                if (child.exitCode !== null) return resolve();
                child.once('exit', resolve);
                child.kill('SIGTERM');
            }),
    };
}
