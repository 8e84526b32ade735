import '../probe';
import '../../start-page/start';
