// ---- Connecting ----------------------------------------------------------------------------------

import { bridgeReady, callBackend, errorText } from './bridge.js';
import { serverKey } from './rows.js';
import { setStatus } from './status.js';
import { recordHistory } from './actions.js';

export async function connectServer(row) {
    const address = serverKey(row);
    if (!row || address === '' || !bridgeReady()) return;
    const id = typeof row.id === 'number' ? row.id : 0;
    try {
        await callBackend('ConnectServer', id, address);
    } catch (err) {
        setStatus(`Connect failed: ${errorText(err)}`, true);
        return;
    }
    recordHistory(row);
    const note = row.online === true ? '…' : ' (server looked offline in list)…';
    setStatus(`Launching CS2 to connect to ${address}${note}`, false);
}
