// Guida in italiano. Testo scritto per questa lingua; l'interfaccia è descritta in help.js.
help.register('it', function (ctx) {
  const e = help.escape;
  const server = e(ctx.server || '');
  const version = e(ctx.version || '1.0.0');
  const code = 'ORB-XXXX-XXXX-XXXX';
  const sections = [
    ['about', 'Che cos’è', `
<p>ORB-Lattice riunisce i suoi computer in un unico segmento Ethernet privato attraverso Internet. I dispositivi in ufficio, a casa e su un server a noleggio si vedono come se fossero collegati allo stesso switch: ricevono indirizzi da un’unica sottorete, si trovano tramite broadcast e comunicano con qualsiasi protocollo che funzioni su Ethernet.</p>
<h3>Differenze rispetto a una VPN classica</h3>
<p>Ogni dispositivo mantiene un’unica connessione HTTPS in uscita verso questo server (${server}). Sui router non occorre aprire né inoltrare nulla, e i dispositivi dietro NAT o dietro un firewall rigido partecipano come tutti gli altri. Il server commuta i frame Ethernet tra i dispositivi di un segmento in base all’indirizzo MAC; non li instrada mai altrove.</p>
<h3>I componenti</h3>
<ul>
<li><b>Il server</b> è questo sito. Conserva gli account, i segmenti e i dispositivi e inoltra il traffico.</li>
<li><b>Un account</b> è suo: si accede con il proprio indirizzo email e si gestisce tutto da questa console.</li>
<li><b>Un segmento</b> è una rete virtuale con una propria sottorete. Un account può averne diversi.</li>
<li><b>Il client</b> (il programma <code>orblat</code>) viene eseguito su ogni dispositivo, crea una scheda di rete virtuale e mantiene la connessione con il server.</li>
</ul>`],
    ['account', 'Il suo account', `
<h3>Registrazione e conferma dell’indirizzo</h3>
<p>Nella pagina di accesso scelga «Registrati», inserisca il suo indirizzo e una password di almeno otto caratteri. Il server invia un’email con un link; l’account funziona non appena il link è stato aperto. Se l’email non arriva, controlli la cartella della posta indesiderata, quindi usi «Invia di nuovo l’email di conferma».</p>
<h3>Password dimenticata</h3>
<p>Inserisca il suo indirizzo nella pagina di accesso e scelga «Password dimenticata?». L’email contiene un link valido una sola volta e per due ore. L’impostazione di una nuova password disconnette l’account in tutti i browser.</p>
<h3>Cambiare la password</h3>
<p>Il pulsante «Password» nella barra superiore chiede la password attuale e due volte quella nuova. In seguito si accede di nuovo con la nuova password.</p>
<h3>Blocco dopo password errate</h3>
<p>Dopo diverse password errate di seguito l’account viene bloccato per un certo tempo (per impostazione predefinita, cinque tentativi in 15 minuti lo bloccano per 30 minuti). La pagina indica per quanto tempo. La reimpostazione della password via email toglie subito il blocco; può farlo anche l’amministratore del server.</p>`],
    ['download', 'Download', `
<p>File del client pubblicati su questo server:</p>
${ctx.downloads || ''}
<p>Sui dispositivi Linux è meglio installare dal repository dei pacchetti (vedere più avanti), che fornisce anche gli aggiornamenti.</p>`],
    ['windows', 'Installazione su Windows', `
<h3>Il programma di installazione</h3>
<p>Esegua <code>orblat-setup-${version}.exe</code> dall’elenco dei download. L’ultimo passaggio chiede l’indirizzo del server e un codice di invito; con questi dati il dispositivo si unisce subito alla rete e il client si avvia come servizio.</p>
<h3>La cartella portatile</h3>
<p>Senza installare, estragga la versione in cartella ed esegua in un prompt dei comandi aperto come amministratore:</p>
<pre class="cmd">orblat join -server ${server} -invite ${code}
orblat -service install
orblat -service start</pre>
<p>L’icona nell’area di notifica può funzionare in modalità silenziosa: in tal caso non mostra messaggi a comparsa, ma solo il proprio colore.</p>
<h3>Installazione automatica di molti dispositivi</h3>
<p>Il programma di installazione accetta i dati sulla riga di comando, quindi una sola riga in uno script di distribuzione installa un dispositivo e lo unisce alla rete:</p>
<pre class="cmd">orblat-setup-${version}.exe /S /SERVER=${server} /INVITE=${code}</pre>
<p>Un solo invito con un limite di utilizzi (o senza limite) basta per un intero gruppo di dispositivi.</p>
<h3>Inserire i dati in un secondo momento</h3>
<p>Se il programma di installazione è stato eseguito senza codice, apra un prompt dei comandi come amministratore ed esegua la riga <code>orblat join</code> mostrata sopra, poi <code>orblat -service start</code>.</p>`],
    ['debian', 'Installazione su Debian e Ubuntu', `
<h3>Dal repository dei pacchetti (consigliato)</h3>
<p>Questo server pubblica un proprio repository dei pacchetti firmato. Aggiunga la sua chiave e la sua riga delle sorgenti, installi il pacchetto <code>orb-lattice</code>, si unisca alla rete e avvii il servizio:</p>
<pre class="cmd">sudo curl -fsSLo /usr/share/keyrings/orb-repo.gpg ${server}/apt/orb-repo.gpg
echo "deb [signed-by=/usr/share/keyrings/orb-repo.gpg] ${server}/apt stable main" | sudo tee /etc/apt/sources.list.d/orb-repo.list
sudo apt update
sudo apt install orb-lattice
sudo orblat join -server ${server} -invite ${code}
sudo systemctl start orblat</pre>
<p><code>orblat join</code> registra il dispositivo e memorizza la rete; il servizio <code>orblat</code> mantiene poi connessa ogni rete memorizzata e si avvia con il sistema.</p>
<h3>Aggiornamento</h3>
<p>Il client si aggiorna insieme al resto del sistema:</p>
<pre class="cmd">sudo apt update
sudo apt install --only-upgrade orb-lattice</pre>
<p>Può farlo anche la console al posto suo (vedere «Aggiornare il client dalla dashboard»).</p>
<h3>Installare invece il singolo file del pacchetto</h3>
<p>Se il dispositivo non raggiunge il repository, scarichi il file <code>.deb</code> dall’elenco dei download, lo copi sul dispositivo e lo installi con <code>sudo apt install ./orb-lattice_${version}_amd64.deb</code>; poi si unisca alla rete come sopra. Un dispositivo così non viene aggiornato da <code>apt</code>.</p>
<h3>Verificare che il servizio sia in esecuzione</h3>
<pre class="cmd">systemctl status orblat
sudo orblat status</pre>
<p>Lo stato elenca ogni rete con la sua condizione; <code>journalctl -u orblat</code> mostra il registro del servizio.</p>`],
    ['firststeps', 'Primi passi nella dashboard', `
<ol>
<li>Crei un segmento con «Nuovo segmento»: gli dia un nome; il server sceglie una sottorete libera.</li>
<li>Sotto la tabella dei dispositivi, crei un codice di invito con «Nuovo invito».</li>
<li>Installi il client su un dispositivo e lo unisca alla rete con quel codice: la scheda di adesione mostra i comandi esatti con l’indirizzo di questo server e il codice.</li>
<li>Il dispositivo compare nella tabella come in attesa. Prema «Approva» e pochi secondi dopo sarà online.</li>
</ol>
<h3>Approvazione automatica</h3>
<p>Nelle impostazioni del segmento, «Approva automaticamente i nuovi dispositivi» fa entrare ogni dispositivo con un codice valido senza attendere il suo consenso. Lasci questa opzione disattivata, a meno che il codice non resti in mani fidate.</p>
<h3>Eliminare e ordinare i segmenti</h3>
<p>Un segmento si elimina dalle sue impostazioni, dopo una conferma; i suoi dispositivi perdono subito la rete e devono unirsi di nuovo per tornare. Trascini i segmenti nell’elenco a sinistra per disporli nell’ordine che preferisce; un clic con il tasto destro su un segmento ne apre le impostazioni.</p>`],
    ['several', 'Un computer in più reti', `
<p>Un dispositivo può appartenere a più segmenti contemporaneamente: ogni rete riceve una propria scheda virtuale e un proprio indirizzo. Si unisca a ciascuna con il relativo codice di invito:</p>
<pre class="cmd">sudo orblat join -server ${server} -invite ORB-AAAA-AAAA-AAAA
sudo orblat join -server ${server} -invite ORB-BBBB-BBBB-BBBB</pre>
<h3>Unirsi a un altro server</h3>
<p>Le reti possono provenire da server diversi: indichi l’indirizzo dell’altro server con <code>-server</code>. Ogni rete conserva il proprio token.</p>
<h3>I comandi del client</h3>
<pre class="cmd">sudo orblat list
sudo orblat status
sudo orblat down RETE
sudo orblat up RETE
sudo orblat leave RETE</pre>
<p><code>list</code> e <code>status</code> mostrano le reti; <code>down</code> ne disattiva una senza dimenticarla, <code>up</code> la riattiva; <code>leave</code> la abbandona definitivamente (il dispositivo scompare dal segmento).</p>
<h3>Cosa non si può fare</h3>
<p>Due reti con sottoreti sovrapposte non possono coesistere su un dispositivo, e non ci si può unire due volte allo stesso segmento; il client rifiuta entrambe le cose con un messaggio.</p>`],
    ['table', 'La tabella dei membri', `
<h3>Colonne</h3>
<p>Il nome con un pallino colorato (verde online, grigio offline, ambra in attesa, rosso bloccato), l’etichetta, l’indirizzo, l’indirizzo MAC, il sistema con la memoria e il carico del processore, la piattaforma, la versione del client (evidenziata quando non è aggiornata), quando il dispositivo è stato visto l’ultima volta o da quanto tempo è connesso, la velocità attuale in download e in upload e il traffico totale. Alcune colonne si attivano e disattivano in Impostazioni.</p>
<h3>Pulsanti della riga</h3>
<p>La matita rinomina il dispositivo e ne modifica la nota; l’etichetta ha una matita propria; il pulsante di copia accanto all’indirizzo lo copia. Per i dispositivi Linux ci sono il comando PuTTY, il terminale e, quando il client non è aggiornato, l’aggiornamento. «Registro» mostra le connessioni del dispositivo, «Blocca» lo esclude, «Elimina» lo rimuove.</p>
<h3>Spostare e rimuovere</h3>
<p>Trascini una riga su un altro segmento nell’elenco a sinistra, oppure usi il menu della riga, per spostarvi il dispositivo: mantiene la propria identità, riceve un indirizzo nella nuova sottorete e si riconnette. La rimozione di un dispositivo lo elimina insieme al suo registro delle connessioni; per tornare deve unirsi di nuovo con un codice di invito.</p>
<h3>Ricerca, ordinamento ed esportazione</h3>
<p>La casella di ricerca filtra per nome, nota ed etichetta; Esc la svuota. Faccia clic sulle intestazioni Nome, Piattaforma, Ultima attività o Traffico per ordinare; il browser ricorda la scelta. «Esporta» salva i dispositivi in un file CSV per un foglio di calcolo, con o senza le credenziali salvate.</p>
<h3>Il menu della riga</h3>
<p>Un clic con il tasto destro su una riga ne apre il menu: un colore per la riga, i contrassegni Telegram ed email (la campanella e la busta) e lo spostamento in un altro segmento. I contrassegni stabiliscono quali dispositivi generano avvisi quando «Per ogni dispositivo» è disattivato; i messaggi stessi si configurano in Impostazioni, dove i pulsanti di prova permettono di verificarli.</p>`],
    ['terminal', 'Il terminale', `
<p>Il pulsante del terminale apre un normale accesso SSH a un dispositivo Linux direttamente nel browser. Non viene aperta nessuna porta: il server chiede al client di aprire, attraverso il collegamento già esistente, una connessione di ritorno verso la porta 22 del proprio dispositivo. Le credenziali possono essere memorizzate; la password viene conservata cifrata sul server e non torna mai alla pagina.</p>
<h3>Di che cosa ha bisogno il dispositivo</h3>
<p>Un server SSH in esecuzione sulla porta 22 (<code>sudo apt install openssh-server</code>) che accetti l’accesso con password, e un client online e approvato.</p>`],
    ['update', 'Aggiornare il client dalla dashboard', `
<p>Quando il client di un dispositivo Linux è più vecchio di quello più recente, la sua riga riceve un pulsante di aggiornamento. Il server accede via SSH ed esegue <code>apt-get update</code> e <code>apt-get install --only-upgrade orb-lattice</code>. Il client si riavvia durante l’aggiornamento, quindi la connessione si interrompe: è la conclusione normale. L’output viene scritto anche in un file di registro sul dispositivo. L’utente deve avere i privilegi di root o sudo.</p>
<h3>Aggiornare tutti i client di un segmento</h3>
<p>«Aggiorna tutti», nell’intestazione del segmento, elenca ogni dispositivo non aggiornato. I dispositivi vengono aggiornati uno alla volta (impostazione predefinita) o tutti insieme; le versioni nella tabella cambiano quando i dispositivi si riconnettono.</p>`],
    ['settings', 'Impostazioni', `
<p>La pagina Impostazioni raccoglie le opzioni di visualizzazione della tabella (colonna PuTTY, pulsanti del terminale e di aggiornamento, nota sopra il nome, colonne sistema, MAC ed etichetta), la lingua della pagina, le notifiche e le password salvate. «Consenti alle password salvate di arrivare a questa pagina» serve per le righe PuTTY e per le esportazioni con password; «Dimentica tutti gli accessi salvati» li cancella tutti. La console utente e le pagine dell’amministratore hanno accessi separati: uscire dall’una non chiude l’altra.</p>`],
    ['invites', 'Inviti', `
<p>Un codice di invito ha questo aspetto: <code>${code}</code>. Può essere limitato nel numero di utilizzi e nei giorni. «Revoca» disattiva un codice, «Elimina» toglie dall’elenco un codice non più valido, il pulsante di copia lo copia. Revocare o eliminare un codice non ha mai effetto sui dispositivi che si sono già uniti con esso.</p>`],
    ['tray', 'L’icona di notifica (Windows)', `
<p>Su Windows il client mostra un’icona accanto all’orologio: verde quando è connesso, ambra mentre attende l’approvazione o si riconnette, rossa quando è bloccato o fermo. Il suo menu mostra l’indirizzo, apre questa console, disattiva e riattiva la rete e mostra il registro. Il client cerca aggiornamenti ogni sei ore e si aggiorna da solo.</p>`],
    ['check', 'Verificare che tutto funzioni', `
<pre class="cmd">sudo orblat status</pre>
<p>Lo stato mostra ogni rete con il server, il segmento, l’indirizzo e la condizione.</p>
<h3>Stati del client</h3>
<ul>
<li><b>in attesa di approvazione</b>: registrato; approvi il dispositivo nella tabella.</li>
<li><b>connesso</b>: il collegamento è attivo e la scheda ha il suo indirizzo.</li>
<li><b>riconnessione in corso</b>: il collegamento è caduto; il client riprova da solo.</li>
<li><b>bloccato</b>: il proprietario ha bloccato il dispositivo; viene mostrato il motivo.</li>
<li><b>disattivato</b>: la rete è stata disattivata con <code>orblat down</code>.</li>
</ul>
<p>Provi poi un <code>ping</code> verso l’indirizzo di un altro dispositivo della tabella.</p>`],
    ['using', 'Utilizzo', `
<p>Tutto ciò che funziona in una rete locale funziona anche qui: cartelle condivise (SMB), SSH, desktop remoto, stampanti, giochi che si trovano tramite broadcast, backup su un dispositivo di casa.</p>
<h3>Raggiungere i dispositivi per nome</h3>
<p>Gli indirizzi restano gli stessi finché un dispositivo resta nel suo segmento, quindi si possono scrivere i nomi in <code>/etc/hosts</code> (su Windows <code>C:\\Windows\\System32\\drivers\\etc\\hosts</code>). I dispositivi che si annunciano tramite mDNS o NetBIOS si trovano per nome anche senza.</p>`],
    ['trouble', 'Se qualcosa non funziona', `
<ul>
<li><b>Il dispositivo non compare nella tabella.</b> Il codice è revocato, esaurito o scaduto, oppure l’indirizzo del server è scritto male; il client indica il motivo.</li>
<li><b>Il dispositivo resta in attesa all’infinito.</b> Serve la sua approvazione: prema «Approva».</li>
<li><b>Online, ma il ping non risponde.</b> Un firewall sul dispositivo blocca la scheda virtuale; la autorizzi, oppure autorizzi ICMP.</li>
<li><b>Si riconnette di continuo.</b> Una connessione instabile o un proxy che interrompe le connessioni lunghe; gli avvisi in merito si possono attivare in Impostazioni.</li>
<li><b>Il terminale non si connette.</b> Nessun server SSH sulla porta 22, oppure l’accesso con password è disattivato nella sua configurazione.</li>
<li><b>Due dispositivi con lo stesso indirizzo.</b> Una macchina virtuale copiata porta il token dell’originale: esegua <code>orblat leave</code> sulla copia e la unisca di nuovo alla rete.</li>
</ul>`],
    ['admin', 'Le pagine dell’amministratore del server', `
<p>L’amministratore del server lavora su pagine separate all’indirizzo <code>${server}/admin</code>: dati del server, account (bloccare, sbloccare, rimuovere), il server di posta, la registrazione, le regole di blocco, gli indirizzi da cui si possono aprire quelle pagine e il trasferimento dell’intero server su un altro tramite esportazione e importazione. L’amministratore non vede i segmenti di nessuno.</p>
<h3>Il proxy comune del server</h3>
<p>Dove Telegram non è raggiungibile direttamente, l’amministratore imposta un unico proxy attraverso cui il bot di ogni account invia i propri messaggi. Il suo bot e le sue chat restano suoi, in Impostazioni.</p>`],
  ];
  const toc = sections.map(([id, title]) => `<li><a href="#help-${id}">${title}</a></li>`).join('');
  const body = sections.map(([id, title, html]) => `<section id="help-${id}"><h2>${title}</h2>${html}</section>`).join('');
  return `<div class="help"><h1>Guida</h1><nav class="help-toc"><ol>${toc}</ol></nav>${body}</div>`;
});
